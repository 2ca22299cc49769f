// The embedding_profiles table: which embedding model the library's vectors belong to.
// A library keeps the profile it was first indexed with until its index is rebuilt.
//
// Threads: the caller's Store on the caller's thread.
#pragma once

#include <cstdint>

#include "core/runtime/profile.hpp"
#include "core/store/store.hpp"

namespace tavro {

// The id of the library's embedding profile: the oldest row when it equals `profile`,
// a new row when the table is empty, else LibraryError::ProfileMismatch (the stored
// label first). Runs under the write lock, so concurrent callers on an empty table get
// one id.
[[nodiscard]] LibraryResult<std::int64_t> ensure_embedding_profile(Store& store,
                                                                   const EmbeddingProfile& profile);

}  // namespace tavro
