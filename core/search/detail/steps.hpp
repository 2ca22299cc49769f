// The steps of one search, private to core/search: the full-text list, the fusion of
// the two lists by reciprocal rank, and the reading of the fused chunks into hits.
//
// Threads: the caller's thread, on the caller's Store.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/search/search.hpp"
#include "core/store/store.hpp"

namespace tavro::search_detail {

// The full-text list: chunk ids in bm25 order, only chunks of indexed and available
// documents, the first 4 × `fts_k` of those, of which the ones whose document is in a
// present `filter`, at most `fts_k`. Any database failure is LibraryError Db.
[[nodiscard]] LibraryResult<std::vector<std::int64_t>> fts_list(
    Store& store, std::string_view expression, const std::unordered_set<std::int64_t>* filter,
    std::uint32_t fts_k);

struct FusedChunk {
  std::int64_t chunk_id = 0;
  float score = 0.0f;
  std::optional<std::uint32_t> vector_rank;
  std::optional<std::uint32_t> fts_rank;
  bool operator==(const FusedChunk&) const = default;
};

// Both lists of one search fused: 1 / (60 + rank) per vector place, `fts_weight` /
// (60 + rank) per full-text place; best score first, ties by ascending chunk id.
[[nodiscard]] std::vector<FusedChunk> fuse_ranks(std::span<const std::int64_t> vector_list,
                                                 std::span<const std::int64_t> fts_list,
                                                 float fts_weight);

// The hits of the fused chunks in their order, at most `limit`: chunks that cannot be
// read (gone, no longer indexed or available) and texts already taken are passed over.
// Only failing to prepare the statement is an error.
[[nodiscard]] LibraryResult<std::vector<SearchHit>> read_hits(Store& store,
                                                              std::span<const FusedChunk> fused,
                                                              std::uint32_t limit);

// Descending in the total order of floats (NaN of either sign at its end), then by
// ascending chunk id: a strict weak order whatever the scores hold.
[[nodiscard]] bool score_before(float a_score, std::int64_t a_id, float b_score, std::int64_t b_id);

// Reads the locator fields of a chunk's `locator_json` into `hit`; JSON that is not an
// object leaves the defaults.
void read_locator(std::string_view json, SearchHit& hit);

}  // namespace tavro::search_detail
