// Reciprocal-rank fusion: within one search (two lists, places counted from 60) and
// across searches (any number of weighted lists, places counted from 61).
#include <algorithm>
#include <compare>
#include <unordered_map>

#include "core/search/detail/steps.hpp"
#include "core/search/search.hpp"

namespace tavro {
namespace search_detail {

// std::strong_order gives floats a total order, with −0 below +0 and NaNs at the ends by their
// sign, so the sort below always sees a strict weak ordering: higher score first, and equal scores
// by ascending chunk id.
bool score_before(float a_score, std::int64_t a_id, float b_score, std::int64_t b_id) {
  const std::strong_ordering order = std::strong_order(a_score, b_score);
  if (order != 0) return order > 0;
  return a_id < b_id;
}

// Each chunk's score is 1 / (60 + vector place) plus fts_weight / (60 + full-text place), with
// places counted from 0. A chunk first in the vector list and third in the full-text list, at
// weight 0.3, gets 1/60 + 0.3/62 ≈ 0.0215.
std::vector<FusedChunk> fuse_ranks(std::span<const std::int64_t> vector_list,
                                   std::span<const std::int64_t> fts_list, float fts_weight) {
  std::unordered_map<std::int64_t, FusedChunk> by_chunk;
  for (std::uint32_t rank = 0; rank < vector_list.size(); ++rank) {
    // An id repeated within one list adds to its score again and keeps its later rank.
    FusedChunk& chunk = by_chunk[vector_list[rank]];
    chunk.chunk_id = vector_list[rank];
    chunk.vector_rank = rank;
    chunk.score += 1.0f / (60.0f + static_cast<float>(rank));
  }
  for (std::uint32_t rank = 0; rank < fts_list.size(); ++rank) {
    FusedChunk& chunk = by_chunk[fts_list[rank]];
    chunk.chunk_id = fts_list[rank];
    chunk.fts_rank = rank;
    chunk.score += fts_weight / (60.0f + static_cast<float>(rank));
  }
  std::vector<FusedChunk> fused;
  fused.reserve(by_chunk.size());
  // The map's iteration order is unspecified; the sort's tie-break by chunk id makes the result
  // the same on every run.
  for (auto& entry : by_chunk) fused.push_back(entry.second);
  std::sort(fused.begin(), fused.end(), [](const FusedChunk& a, const FusedChunk& b) {
    return score_before(a.score, a.chunk_id, b.score, b.chunk_id);
  });
  return fused;
}

}  // namespace search_detail

void apply_fused_score(SearchHit& hit, const std::unordered_map<std::int64_t, float>& fused_scores,
                       const std::unordered_set<std::int64_t>& boosted_documents,
                       float boost_factor) {
  const auto found = fused_scores.find(hit.chunk_id);
  hit.score = found == fused_scores.end() ? 0.0f : found->second;
  if (boosted_documents.contains(hit.document_id)) hit.score *= boost_factor;
}

std::vector<SearchHit> fuse_hit_lists(
    const std::vector<std::pair<std::vector<SearchHit>, float>>& lists,
    const std::unordered_set<std::int64_t>& boosted_documents, std::size_t limit) {
  std::unordered_map<std::int64_t, float> scores;
  std::vector<SearchHit> taken;
  for (const auto& [hits, weight] : lists) {
    for (std::size_t i = 0; i < hits.size(); ++i) {
      const auto [entry, first_time] = scores.try_emplace(hits[i].chunk_id, 0.0f);
      entry->second += weight / (61.0f + static_cast<float>(i));
      if (first_time) taken.push_back(hits[i]);
    }
  }
  // Scores are applied only after every list has been summed, because a chunk's later appearances
  // still add to a hit that was taken earlier.
  for (SearchHit& hit : taken) apply_fused_score(hit, scores, boosted_documents, BOOST_FACTOR);
  std::sort(taken.begin(), taken.end(), [](const SearchHit& a, const SearchHit& b) {
    return search_detail::score_before(a.score, a.chunk_id, b.score, b.chunk_id);
  });
  // A limit of 0 returns no hits.
  if (taken.size() > limit) taken.resize(limit);
  return taken;
}

}  // namespace tavro
