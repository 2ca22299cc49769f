#include "core/search/vector_search.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <system_error>
#include <thread>

namespace tavro {
namespace {

// Four floats as one value: two of them are the eight lanes. The compiler keeps both
// in SIMD registers without fast-math and without changing the summation order (one
// eight-wide value would be spilled to the stack on every step where AVX is missing).
using Lanes = float __attribute__((vector_size(4 * sizeof(float))));

// The similarity of each of `ROWS` rows with `query`, every row summed exactly as
// dot_product sums it; several rows at once share the loads of the query and keep
// more additions in flight.
template <std::size_t ROWS>
void dot_rows(const std::array<const float*, ROWS>& rows, const float* query, std::size_t n,
              std::array<float, ROWS>& out) {
  std::array<Lanes, ROWS> low = {};
  std::array<Lanes, ROWS> high = {};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    Lanes q_low;
    Lanes q_high;
    std::memcpy(&q_low, query + i, sizeof q_low);
    std::memcpy(&q_high, query + i + 4, sizeof q_high);
    for (std::size_t r = 0; r < ROWS; ++r) {
      Lanes a_low;
      Lanes a_high;
      std::memcpy(&a_low, rows[r] + i, sizeof a_low);
      std::memcpy(&a_high, rows[r] + i + 4, sizeof a_high);
      low[r] += a_low * q_low;
      high[r] += a_high * q_high;
    }
  }
  for (std::size_t r = 0; r < ROWS; ++r) {
    float rest = 0.0f;
    for (std::size_t j = i; j < n; ++j) rest += rows[r][j] * query[j];
    const Lanes& lo = low[r];
    const Lanes& hi = high[r];
    out[r] = (((lo[0] + hi[0]) + (lo[1] + hi[1])) + ((lo[2] + hi[2]) + (lo[3] + hi[3]))) + rest;
  }
}

// Rows [begin, end) of the cache, best `k` of them as a heap whose front is the worst.
std::vector<ScoredChunk> scan_rows(const VectorCache& cache, const float* query,
                                   const std::unordered_set<std::int64_t>* filter, std::size_t k,
                                   std::size_t begin, std::size_t end) {
  std::vector<ScoredChunk> best;
  best.reserve(std::min(k, end - begin));
  const auto offer = [&](std::size_t i, float similarity) {
    const ScoredChunk row{cache.chunk_ids[i], similarity};
    if (best.size() < k) {
      best.push_back(row);
      std::push_heap(best.begin(), best.end(), ranks_before);
    } else if (ranks_before(row, best.front())) {
      std::pop_heap(best.begin(), best.end(), ranks_before);
      best.back() = row;
      std::push_heap(best.begin(), best.end(), ranks_before);
    }
  };
  const auto counts = [&](std::size_t i) {
    return filter == nullptr || filter->contains(cache.document_ids[i]);
  };
  std::size_t i = begin;
  while (i < end && !counts(i)) ++i;
  while (i < end) {
    std::size_t j = i + 1;
    while (j < end && !counts(j)) ++j;
    if (j < end) {
      std::array<float, 2> pair;
      dot_rows<2>({cache.row(i), cache.row(j)}, query, cache.dims, pair);
      offer(i, pair[0]);
      offer(j, pair[1]);
      i = j + 1;
      while (i < end && !counts(i)) ++i;
    } else {
      offer(i, dot_product(cache.row(i), query, cache.dims));
      i = j;
    }
  }
  return best;
}

std::size_t scan_threads(std::size_t rows) {
  if (rows <= PARALLEL_SCAN_ROWS) return 1;
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp<std::size_t>(rows / ROWS_PER_SCAN_THREAD, 1, std::min<std::size_t>(cores, 8));
}

}  // namespace

float dot_product(const float* a, const float* b, std::size_t n) {
  std::array<float, 1> out;
  dot_rows<1>({a}, b, n, out);
  return out[0];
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
  // A part whose thread could not start or failed is scanned again on the caller's
  // thread, so no exception ends a helper thread and the result stays complete.
  std::vector<char> done(parts, 0);
  const auto scan_part = [&](std::size_t part) {
    found[part] = scan_rows(cache, query.data(), filter, k, bounds(part), bounds(part + 1));
    done[part] = 1;
  };
  {
    std::vector<std::jthread> threads;
    try {
      for (std::size_t part = 1; part < parts; ++part) {
        threads.emplace_back([&scan_part, part]() noexcept {
          try {
            scan_part(part);
          } catch (...) {
          }
        });
      }
    } catch (const std::system_error&) {
    }
    scan_part(0);
  }
  for (std::size_t part = 1; part < parts; ++part) {
    if (!done[part]) scan_part(part);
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
