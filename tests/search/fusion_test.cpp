/*
 * Pins the rank-fusion arithmetic. fuse_ranks combines a vector list with a weighted text list,
 * and fuse_hit_lists combines any number of weighted hit lists. In each, a hit at zero-based rank
 * r adds weight / (60 + r). The expected scores spell this out, so a change of constant or weight
 * shows as a numeric mismatch. Further cases fix the tie rule, which copy of a repeated chunk
 * survives, the document boost, the result cap and the order when a weight is NaN.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/search/detail/steps.hpp"
#include "core/search/search.hpp"

namespace tavro {
namespace {

// Only the ids are set; the document defaults to 1, so only the boost case needs another.
SearchHit hit(std::int64_t chunk, std::int64_t document = 1) {
  SearchHit h;
  h.chunk_id = chunk;
  h.document_id = document;
  return h;
}

TEST(Fusion, WithinOneSearchRanksCountFromSixty) {
  const std::int64_t vectors[] = {7, 8};
  const std::int64_t texts[] = {9, 7};
  // Chunk 7 is first in vectors (1/60) and second in text (0.3/61). Chunk 8 gets only 1/61 ≈
  // 0.0164, and chunk 9 only 0.3/60 = 0.005, so chunk 9 ranks last.
  const auto fused = search_detail::fuse_ranks(vectors, texts, 0.3f);
  ASSERT_EQ(fused.size(), 3u);
  EXPECT_EQ(fused[0].chunk_id, 7);
  EXPECT_FLOAT_EQ(fused[0].score, 1.0f / 60 + 0.3f / 61);
  EXPECT_EQ(fused[0].vector_rank, 0u);
  EXPECT_EQ(fused[0].fts_rank, 1u);
  EXPECT_EQ(fused[1].chunk_id, 8);
  EXPECT_FLOAT_EQ(fused[1].score, 1.0f / 61);
  EXPECT_EQ(fused[2].chunk_id, 9);
  EXPECT_FLOAT_EQ(fused[2].score, 0.3f / 60);
  EXPECT_EQ(fused[2].vector_rank, std::nullopt);

  const std::int64_t same_place[] = {5};
  const std::int64_t other[] = {4};
  // Each chunk is first in its own list with weight 1, so both score 1/60 and only the tie rule
  // orders them.
  const auto tied = search_detail::fuse_ranks(same_place, other, 1.0f);
  ASSERT_EQ(tied.size(), 2u);
  EXPECT_EQ(tied[0].chunk_id, 4) << "equal scores go by ascending chunk id";
}

TEST(Fusion, ListsFuseWithWeightsAndBoost) {
  const std::vector<std::pair<std::vector<SearchHit>, float>> lists = {
      {{hit(1), hit(2)}, 0.5f},
      {{hit(3, 9), hit(1)}, 1.0f},
  };
  // Chunk 1 is first in the half-weight list and second in the other: 0.5/61 + 1/62 ≈ 0.0243.
  // Chunk 3 gets 1/61 ≈ 0.0164, and chunk 2 only 0.5/62 ≈ 0.0081.
  const auto fused = fuse_hit_lists(lists, {}, 8);
  ASSERT_EQ(fused.size(), 3u);
  EXPECT_EQ(fused[0].chunk_id, 1);
  EXPECT_FLOAT_EQ(fused[0].score, 0.5f / 61 + 1.0f / 62);
  EXPECT_EQ(fused[1].chunk_id, 3);
  EXPECT_FLOAT_EQ(fused[1].score, 1.0f / 61);
  EXPECT_EQ(fused[2].chunk_id, 2);
  EXPECT_FLOAT_EQ(fused[2].score, 0.5f / 62);

  const std::vector<std::pair<std::vector<SearchHit>, float>> both_first = {
      {{hit(1)}, 0.5f},
      {{hit(1)}, 1.0f},
  };
  // Being first in two lists adds both terms; the repeat is not dropped from the score.
  EXPECT_FLOAT_EQ(fuse_hit_lists(both_first, {}, 8).at(0).score, 0.5f / 61 + 1.0f / 61);

  // Boosting document 9 multiplies chunk 3's score by 1.15, giving 1.15/61 ≈ 0.0189. That is still
  // below chunk 1's 0.0243, so chunk 3 stays second.
  const auto boosted = fuse_hit_lists(lists, {9}, 8);
  ASSERT_EQ(boosted.size(), 3u);
  EXPECT_EQ(boosted[1].chunk_id, 3);
  EXPECT_FLOAT_EQ(boosted[1].score, 1.15f / 61);
  // The last argument caps the number of hits returned; a cap of zero gives an empty list.
  EXPECT_EQ(fuse_hit_lists(lists, {}, 1).size(), 1u);
  EXPECT_TRUE(fuse_hit_lists(lists, {}, 0).empty());
}

TEST(Fusion, FirstCopyOfAChunkIsKept) {
  SearchHit first = hit(1);
  first.text = "från första listan";
  SearchHit later = hit(1);
  later.text = "från andra listan";
  // Both copies of chunk 1 fuse into one hit whose fields come from the list given first.
  const auto fused = fuse_hit_lists({{{first}, 1.0f}, {{later}, 1.0f}}, {}, 8);
  ASSERT_EQ(fused.size(), 1u);
  EXPECT_EQ(fused[0].text, "från första listan");
}

// A NaN weight must not make the sort's comparator inconsistent: the total order puts
// a positive NaN first and the rest stays ordered.
TEST(Fusion, NanScoresKeepAConsistentOrder) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<std::pair<std::vector<SearchHit>, float>> lists;
  std::vector<SearchHit> many;
  for (int i = 0; i < 40; ++i) many.push_back(hit(100 + i));
  lists.emplace_back(many, 1.0f);
  lists.emplace_back(std::vector<SearchHit>{hit(1)}, nan);
  const auto fused = fuse_hit_lists(lists, {}, 100);
  ASSERT_EQ(fused.size(), 41u);
  EXPECT_TRUE(std::isnan(fused[0].score));
  // After the NaN hit, each entry from index 1 on must follow the one before it by one id, so
  // chunks 100 to 139 keep their list order.
  for (std::size_t i = 2; i < fused.size(); ++i) {
    EXPECT_EQ(fused[i].chunk_id, fused[i - 1].chunk_id + 1);
  }
}

}  // namespace
}  // namespace tavro
