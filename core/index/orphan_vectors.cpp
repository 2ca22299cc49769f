#include "core/index/orphan_vectors.hpp"

#include <bit>

namespace tavro {

std::vector<Vector> decode_reused_vectors(const std::vector<std::vector<std::byte>>& blobs) {
  std::vector<Vector> vectors;
  vectors.reserve(blobs.size());
  for (const auto& blob : blobs) {
    Vector vector(blob.size() / 4);
    for (std::size_t i = 0; i < vector.size(); ++i) {
      std::uint32_t bits = 0;
      for (int b = 0; b < 4; ++b) {
        bits |= static_cast<std::uint32_t>(blob[i * 4 + b]) << (8 * b);
      }
      vector[i] = std::bit_cast<float>(bits);
    }
    vectors.push_back(std::move(vector));
  }
  return vectors;
}

LibraryResult<std::optional<std::vector<Vector>>> reuse_orphan_vectors(
    IndexingRows& documents, ChunkRows& chunk_rows, std::string_view hash, std::int64_t profile_id,
    std::string_view title, std::span<const Chunk> chunks) {
  if (chunks.empty()) return std::nullopt;
  for (const std::int64_t orphan : TAVRO_TRY(documents.orphans_with(hash, title))) {
    if (auto blobs = TAVRO_TRY(chunk_rows.blobs_if_same_texts(orphan, profile_id, chunks))) {
      return decode_reused_vectors(*blobs);
    }
  }
  return std::nullopt;
}

}  // namespace tavro
