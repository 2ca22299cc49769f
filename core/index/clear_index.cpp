#include "core/index/clear_index.hpp"

#include "core/index/documents.hpp"

namespace tavro {
namespace {

// Deletes what the mark stands for, with questions refused meanwhile.
ServiceResult<void> finish_with_questions_held(Service& service, Store& store,
                                               std::optional<FlagClaim> clearing) {
  invalidate_vector_cache(service);
  auto finished = finish_clearing_index(store);
  invalidate_vector_cache(service);
  clearing.reset();
  if (!finished) return std::unexpected(ServiceError(std::move(finished).error()));
  return {};
}

}  // namespace

ServiceResult<void> clear_index(Service& service) {
  // Claimed, not only tested, for the whole run: a scan starting after a mere test would
  // write rows for the documents being deleted.
  auto scan_claim = TAVRO_TRY(claim_flag(service.job_busy));
  auto clearing = TAVRO_TRY(claim_flag(service.clearing_index));
  // An answer running would store passages of what is being deleted. The flags are set
  // before they are read on both sides (ask_question claims `answering`, then looks at
  // `clearing_index`), so an answer and a clear never both go ahead.
  if (service.answering.load()) return std::unexpected(ServiceError::Busy{});
  auto store = TAVRO_TRY(open_store(service));
  TAVRO_TRY(begin_clearing_index(store));
  return finish_with_questions_held(service, store, std::move(clearing));
}

ServiceResult<void> finish_begun_clear(Service& service, Store& store) {
  if (!TAVRO_TRY(is_clearing_index(store))) return {};
  // Set by the clear itself when it was this process's; a question started before now
  // ends on its own and only finds fewer documents.
  return finish_with_questions_held(service, store, try_claim_flag(service.clearing_index));
}

ServiceResult<void> finish_begun_clear(Service& service) {
  auto scan_claim = try_claim_flag(service.job_busy);
  if (!scan_claim) return {};
  auto store = TAVRO_TRY(open_store(service));
  return finish_begun_clear(service, store);
}

}  // namespace tavro
