/*
 * Turns stored chunk blobs into vectors and, for a new document's chunks, goes through the orphans
 * with the same hash and title until one's chunk texts under the profile match, returning that
 * orphan's vectors.
 */
#include "core/index/orphan_vectors.hpp"

#include "core/vectors.hpp"

namespace tavro {

std::vector<Vector> decode_reused_vectors(const std::vector<std::vector<std::byte>>& blobs) {
  std::vector<Vector> vectors;
  vectors.reserve(blobs.size());
  for (const auto& blob : blobs) vectors.push_back(blob_to_vector(blob));
  return vectors;
}

LibraryResult<std::optional<std::vector<Vector>>> reuse_orphan_vectors(
    IndexingRows& documents, ChunkRows& chunk_rows, std::string_view hash, std::int64_t profile_id,
    std::string_view title, std::span<const Chunk> chunks) {
  // With no chunks there is nothing to compare, so no orphan is looked up.
  if (chunks.empty()) return std::nullopt;
  for (const std::int64_t orphan : TAVRO_TRY(documents.orphans_with(hash, title))) {
    if (auto blobs = TAVRO_TRY(chunk_rows.blobs_if_same_texts(orphan, profile_id, chunks))) {
      return decode_reused_vectors(*blobs);
    }
  }
  return std::nullopt;
}

}  // namespace tavro
