/*
 * Checks the brute-force vector search. dot_product is compared with a double-precision sum, and
 * top_vector_hits with a reference that scores every row and stable-sorts by similarity. The
 * comparison runs on a small cache and on one larger than PARALLEL_SCAN_ROWS. Values drawn from
 * seven levels give many equal similarities, so matching the reference also fixes ties to row
 * order. Further tests cover the document filter, a query of the wrong length, and rows whose
 * similarity is NaN.
 */
#include "core/search/vector_search.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

namespace tavro {
namespace {

// Row i gets chunk id 2i + 1 and document i % 7, so a hit's row and document can be read back from
// its id.
VectorCache cache_of(std::size_t rows, std::uint32_t dims, std::uint32_t seed) {
  VectorCache cache;
  cache.dims = dims;
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> level(-3, 3);  // few values: many equal similarities
  for (std::size_t i = 0; i < rows; ++i) {
    cache.chunk_ids.push_back(static_cast<std::int64_t>(i * 2 + 1));
    cache.document_ids.push_back(static_cast<std::int64_t>(i % 7));
    for (std::uint32_t d = 0; d < dims; ++d) cache.values.push_back(0.25f * level(random));
  }
  return cache;
}

// The vector list as written out: every row scored, stable-sorted by similarity.
std::vector<ScoredChunk> sorted_reference(const VectorCache& cache, const std::vector<float>& q,
                                          std::size_t k) {
  std::vector<ScoredChunk> all;
  for (std::size_t i = 0; i < cache.rows(); ++i) {
    all.push_back({cache.chunk_ids[i], dot_product(cache.row(i), q.data(), cache.dims)});
  }
  // stable_sort keeps row order among equal similarities; that is the tie rule top_vector_hits
  // must match.
  std::stable_sort(all.begin(), all.end(), [](const ScoredChunk& a, const ScoredChunk& b) {
    return a.similarity > b.similarity;
  });
  all.resize(std::min(k, all.size()));
  return all;
}

TEST(VectorSearch, DotProductMatchesTheExactSum) {
  // Lengths include zero and values on either side of 8 and 1024.
  for (const std::size_t n : {0u, 1u, 7u, 8u, 9u, 1024u, 1027u}) {
    SCOPED_TRACE(n);
    std::vector<float> a(n);
    std::vector<float> b(n);
    double exact = 0;
    for (std::size_t i = 0; i < n; ++i) {
      a[i] = static_cast<float>(i % 13) * 0.125f;
      b[i] = 1.0f - static_cast<float>(i % 5) * 0.25f;
      exact += double{a[i]} * b[i];
    }
    // The tolerance is relative: 0.001 times (1 + |exact|).
    EXPECT_NEAR(dot_product(a.data(), b.data(), n), exact, 1e-3 * (1 + std::abs(exact)));
  }
}

TEST(VectorSearch, TopKEqualsTheStableSortAlsoWhenScannedInParallel) {
  for (const std::size_t rows : {std::size_t{50}, PARALLEL_SCAN_ROWS + 12'345}) {
    SCOPED_TRACE(rows);
    const VectorCache cache = cache_of(rows, 12, 7);
    const std::vector<float> q = {1, -1, 0.5f, 0, 2, 1, 1, 1, -0.5f, 0, 0, 3};
    for (const std::size_t k : {std::size_t{0}, std::size_t{1}, std::size_t{30}, rows + 5}) {
      // On the large cache this skips only k = rows + 5; k of 0, 1 and 30 still run.
      if (k > 1000 && rows > 1000) continue;
      EXPECT_EQ(top_vector_hits(cache, q, nullptr, k), sorted_reference(cache, q, k));
    }
  }
}

TEST(VectorSearch, FilterAndWrongLengthLeaveRowsOut) {
  const VectorCache cache = cache_of(70, 8, 3);
  const std::vector<float> q(8, 1.0f);
  const std::unordered_set<std::int64_t> documents = {2};
  const auto hits = top_vector_hits(cache, q, &documents, 100);
  // 70 rows over 7 documents leave 10 in document 2, and the limit of 100 returns all of them.
  EXPECT_EQ(hits.size(), 10u);
  // (id - 1) / 2 recovers the row, and % 7 its document.
  for (const auto& h : hits) EXPECT_EQ((h.chunk_id - 1) / 2 % 7, 2);
  const std::unordered_set<std::int64_t> none;
  // An empty filter set admits no row, and a 7-float query against 8-dimension rows gives no hits.
  EXPECT_TRUE(top_vector_hits(cache, q, &none, 100).empty());
  EXPECT_TRUE(top_vector_hits(cache, std::vector<float>(7, 1.0f), nullptr, 100).empty());
}

// A damaged vector scores NaN; it must neither crash the selection nor outrank a number.
TEST(VectorSearch, NanSimilarityRanksLast) {
  VectorCache cache = cache_of(40, 8, 5);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // NaN goes into rows 0, 17 and 39, which are chunk ids 1, 35 and 79.
  for (const std::size_t row : {0u, 17u, 39u}) cache.values[row * 8] = nan;
  const std::vector<float> q(8, 1.0f);
  const auto all = top_vector_hits(cache, q, nullptr, 40);
  ASSERT_EQ(all.size(), 40u);
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), ranks_before));
  // The three NaN rows take the last three places, in row order.
  EXPECT_EQ(all[37].chunk_id, 1);
  EXPECT_EQ(all[38].chunk_id, 35);
  EXPECT_EQ(all[39].chunk_id, 79);
  // With k = 5, no NaN row gets into the selection.
  const auto best = top_vector_hits(cache, q, nullptr, 5);
  for (const auto& h : best) EXPECT_FALSE(std::isnan(h.similarity));
}

}  // namespace
}  // namespace tavro
