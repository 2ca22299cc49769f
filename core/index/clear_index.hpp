// Clearing the index: every document with its chunks and vectors deleted, so the next
// scan reads the whole root again (core/index/documents.hpp: begin_clearing_index and
// finish_clearing_index, the mark that outlives a crash).
//
// The clear holds `job_busy` (no scan writes rows for what is being deleted) and
// `clearing_index` for its run, and deletes in pieces that each hold the write lock
// briefly, so folder rules, conversations and everything else that writes goes on
// beside it. Only questions are refused meanwhile, with CLEARING_INDEX_TEXT
// (core/ask/ask.hpp): they would be answered from a library half deleted.
//
// Threads: any, each call with its own Store.
#pragma once

#include "core/errors.hpp"
#include "core/service/service.hpp"
#include "core/store/store.hpp"

namespace tavro {

// Clears the index. Busy while a scan pass or an answer runs, and then deletes nothing.
// Empties the vector cache.
[[nodiscard]] ServiceResult<void> clear_index(Service& service);

// Ends a clear that an earlier run began and did not finish, on `store`, whose caller
// holds `job_busy`; nothing when none was begun. Questions are refused while it runs.
[[nodiscard]] ServiceResult<void> finish_begun_clear(Service& service, Store& store);

// The same at start-up, on its own store: claims `job_busy` (when a scan holds it, that
// scan finishes the clear before it lists anything).
[[nodiscard]] ServiceResult<void> finish_begun_clear(Service& service);

}  // namespace tavro
