/*
 * Implements the free helpers around the Service. Admission flags are claimed by atomic exchange
 * and released by FlagClaim. Stores open with the guarded settle time. Shortages are detected in
 * errors and thrown exceptions. Root-change marks and vector-cache invalidation are kept here too.
 * note_pass_outcome sets or clears pass_owed, and on a shortage it goes through note_pass_owed to
 * ring the root-health bell.
 */
#include "core/service/service.hpp"

#include <cerrno>
#include <new>
#include <system_error>

#include "core/overloaded.hpp"
#include "core/store/memory.hpp"

namespace tavro {

Service::Service(std::filesystem::path db_path_in, std::shared_ptr<Engine> engine_in,
                 std::chrono::milliseconds settle)
    : db_path(std::move(db_path_in)), engine(std::move(engine_in)), settle_time(settle) {}

Service::~Service() = default;

std::expected<FlagClaim, ServiceError> claim_flag(std::atomic<bool>& flag) {
  // exchange sets the flag and returns its old value: true means another claim holds it, and the
  // flag stays set for that holder.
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
  // The bell is copied out under its lock and rung after, so ringing never runs with that lock
  // held.
  const std::function<void()> ring = service.root_health_bell.get();
  if (ring) ring();
}

std::optional<LibraryError> thrown_shortage(const std::exception_ptr& thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::bad_alloc&) {
    return LibraryError(LibraryError::Shortage{ENOMEM});
  } catch (const std::system_error& e) {
    const std::error_code& code = e.code();
    // Only system or generic codes are errno values; the same number in another category means
    // something else.
    const bool system = code.category() == std::system_category() ||
                        code.category() == std::generic_category();
    if (system && (code.value() == EAGAIN || code.value() == EMFILE ||
                   code.value() == ENFILE || code.value() == ENOMEM)) {
      return LibraryError(LibraryError::Shortage{code.value()});
    }
  } catch (...) {
  }
  return std::nullopt;
}

bool is_shortage(const ServiceError& error) {
  const auto* library = std::get_if<LibraryError>(&error.value);
  return library != nullptr && std::holds_alternative<LibraryError::Shortage>(library->value);
}

void note_pass_outcome(Service& service, const ServiceResult<void>& outcome) {
  if (!outcome && is_shortage(outcome.error())) {
    note_pass_owed(service);
    return;
  }
  // A Busy outcome leaves pass_owed as it was, set or not.
  if (!outcome && std::holds_alternative<ServiceError::Busy>(outcome.error().value)) return;
  service.pass_owed.store(false);
}

void note_pass_owed(Service& service) {
  service.pass_owed.store(true);
  ring_root_health_bell(service);
}

std::uint64_t root_change_mark(const Service& service) { return service.root_changes.load(); }

bool root_changed_since(const Service& service, std::uint64_t mark) {
  // An odd mark was taken while a change ran, so mark 3 counts as changed at once, while mark 4
  // does only once the count moves.
  return mark % 2 == 1 || service.root_changes.load() != mark;
}

void invalidate_vector_cache(Service& service) {
  // Dropped outside the lock: freeing a large cache must not hold up other callers.
  auto released = service.vector_cache.with([&service](std::shared_ptr<const VectorCache>& slot) {
    // Bumped with the slot's lock held, so the generation moves in step with the slot being
    // emptied.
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
