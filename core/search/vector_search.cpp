#include "core/search/vector_search.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <system_error>
#include <thread>

namespace tavro {
namespace {

// Eight floats as one value: the compiler maps the lane arithmetic onto whatever SIMD
// width the target has, without fast-math and without changing the summation order.
using Lanes = float __attribute__((vector_size(8 * sizeof(float))));

// Rows [begin, end) of the cache, best `k` of them as a heap whose front is the worst.
std::vector<ScoredChunk> scan_rows(const VectorCache& cache, const float* query,
                                   const std::unordered_set<std::int64_t>* filter, std::size_t k,
                                   std::size_t begin, std::size_t end) {
  std::vector<ScoredChunk> best;
  best.reserve(k);
  for (std::size_t i = begin; i < end; ++i) {
    if (filter != nullptr && !filter->contains(cache.document_ids[i])) continue;
    const ScoredChunk row{cache.chunk_ids[i], dot_product(cache.row(i), query, cache.dims)};
    if (best.size() < k) {
      best.push_back(row);
      std::push_heap(best.begin(), best.end(), ranks_before);
    } else if (ranks_before(row, best.front())) {
      std::pop_heap(best.begin(), best.end(), ranks_before);
      best.back() = row;
      std::push_heap(best.begin(), best.end(), ranks_before);
    }
  }
  return best;
}

std::size_t scan_threads(std::size_t rows) {
  if (rows <= PARALLEL_SCAN_ROWS) return 1;
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  // Each thread gets at least about 100 000 rows, so starting it is worth its cost.
  return std::clamp<std::size_t>(rows / (PARALLEL_SCAN_ROWS / 2), 1,
                                 std::min<std::size_t>(cores, 8));
}

}  // namespace

float dot_product(const float* a, const float* b, std::size_t n) {
  Lanes sums = {};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    Lanes x;
    Lanes y;
    std::memcpy(&x, a + i, sizeof x);
    std::memcpy(&y, b + i, sizeof y);
    sums += x * y;
  }
  float rest = 0.0f;
  for (; i < n; ++i) rest += a[i] * b[i];
  const float lanes =
      ((sums[0] + sums[4]) + (sums[1] + sums[5])) + ((sums[2] + sums[6]) + (sums[3] + sums[7]));
  return lanes + rest;
}

bool ranks_before(const ScoredChunk& a, const ScoredChunk& b) {
  const bool a_nan = std::isnan(a.similarity);
  const bool b_nan = std::isnan(b.similarity);
  if (a_nan != b_nan) return b_nan;
  if (!a_nan && a.similarity != b.similarity) return a.similarity > b.similarity;
  return a.chunk_id < b.chunk_id;
}

std::vector<ScoredChunk> top_vector_hits(const VectorCache& cache, std::span<const float> query,
                                         const std::unordered_set<std::int64_t>* filter,
                                         std::size_t k) {
  const std::size_t rows = cache.rows();
  if (k == 0 || rows == 0 || query.size() != cache.dims) return {};

  const std::size_t parts = scan_threads(rows);
  std::vector<std::vector<ScoredChunk>> found(parts);
  const auto bounds = [&](std::size_t part) { return rows * part / parts; };
  {
    std::vector<std::jthread> threads;
    std::size_t part = 1;
    try {
      for (; part < parts; ++part) {
        threads.emplace_back([&, part] {
          found[part] = scan_rows(cache, query.data(), filter, k, bounds(part), bounds(part + 1));
        });
      }
    } catch (const std::system_error&) {
      // No thread to be had: the caller's thread scans what is left.
      for (; part < parts; ++part) {
        found[part] = scan_rows(cache, query.data(), filter, k, bounds(part), bounds(part + 1));
      }
    }
    found[0] = scan_rows(cache, query.data(), filter, k, bounds(0), bounds(1));
  }

  std::vector<ScoredChunk> best = std::move(found[0]);
  for (std::size_t part = 1; part < parts; ++part) {
    best.insert(best.end(), found[part].begin(), found[part].end());
  }
  std::sort(best.begin(), best.end(), ranks_before);
  if (best.size() > k) best.resize(k);
  return best;
}

}  // namespace tavro
