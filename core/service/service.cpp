#include "core/service/service.hpp"

#include "core/overloaded.hpp"
#include "core/store/memory.hpp"

namespace tavro {

Service::Service(std::filesystem::path db_path_in, std::shared_ptr<Engine> engine_in,
                 std::chrono::milliseconds settle)
    : db_path(std::move(db_path_in)), engine(std::move(engine_in)), settle_time(settle) {}

Service::~Service() = default;

std::expected<FlagClaim, ServiceError> claim_flag(std::atomic<bool>& flag) {
  if (flag.exchange(true)) return std::unexpected(ServiceError(ServiceError::Busy{}));
  return FlagClaim(flag);
}

std::optional<FlagClaim> try_claim_flag(std::atomic<bool>& flag) {
  if (flag.exchange(true)) return std::nullopt;
  return FlagClaim(flag);
}

LibraryResult<Store> open_store(const Service& service) {
  return open_store(service.db_path, service.settle_time.get());
}

void ring_root_health_bell(const Service& service) {
  const std::function<void()> ring = service.root_health_bell.get();
  if (ring) ring();
}

std::uint64_t root_change_mark(const Service& service) { return service.root_changes.load(); }

bool root_changed_since(const Service& service, std::uint64_t mark) {
  return mark % 2 == 1 || service.root_changes.load() != mark;
}

void invalidate_vector_cache(Service& service) {
  // Dropped outside the lock: freeing a large cache must not hold up other callers.
  auto released = service.vector_cache.with([&service](std::shared_ptr<const VectorCache>& slot) {
    service.library_generation.fetch_add(1);
    return std::exchange(slot, nullptr);
  });
}

std::expected<void, ServiceError> memory_error_to_service_error(
    const std::expected<void, MemoryError>& outcome) {
  if (outcome) return {};
  return std::unexpected(std::visit(
      Overloaded{
          [](const RuntimeError& e) {
            return ServiceError(ServiceError::Message{"modellfel: " + e.diagnostic()});
          },
          [](const LibraryError& e) { return ServiceError(ServiceError::Message{e.text()}); },
      },
      outcome.error().value));
}

}  // namespace tavro
