// Reuse of an orphan's vectors: a file moved or renamed leaves its indexed row behind
// as an orphan, and when the new row's content hash, title and chunk texts are the
// same, the orphan's vectors are taken over instead of asking the embedding server.
//
// Threads: the indexing job's thread, with the run's prepared rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/index/chunk_rows.hpp"
#include "core/index/chunking.hpp"
#include "core/index/documents.hpp"
#include "core/runtime/client.hpp"

namespace tavro {

// The vectors of the first orphan with the same hash and title whose chunks under
// `profile_id` hold exactly the texts of `chunks`; none when no orphan fits or there
// are no chunks. The orphans stay; the end of a run deletes them.
[[nodiscard]] LibraryResult<std::optional<std::vector<Vector>>> reuse_orphan_vectors(
    IndexingRows& documents, ChunkRows& chunk_rows, std::string_view hash, std::int64_t profile_id,
    std::string_view title, std::span<const Chunk> chunks);

// Each blob as consecutive little-endian floats; trailing bytes short of four are
// ignored.
std::vector<Vector> decode_reused_vectors(const std::vector<std::vector<std::byte>>& blobs);

}  // namespace tavro
