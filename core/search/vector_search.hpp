// The vector list of retrieval: the similarity of a question's embedding with every
// row of the VectorCache, and the best rows of it. Exposed beside search.hpp so the
// benchmark can measure the scan on its own.
//
// Threads: pure functions over the caller's data; a cache of more than
// PARALLEL_SCAN_ROWS rows is scanned by several short-lived threads, joined before
// the call returns. The results belong to the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_set>
#include <vector>

#include "core/search/vector_cache.hpp"

namespace tavro {

// Above this many rows the scan is split over several threads; the result is the same.
// The scan is bound by memory bandwidth: 65 536 rows of 1024 floats are a quarter of a
// gigabyte, which one core of the machines measured reads in about 20 ms.
inline constexpr std::size_t PARALLEL_SCAN_ROWS = 65'536;
// The fewest rows one thread of a split scan takes, so starting it is worth its cost.
inline constexpr std::size_t ROWS_PER_SCAN_THREAD = 32'768;

// The dot product as retrieval computes it everywhere: eight 32-bit lanes accumulated
// in parallel, folded in a fixed order, then the remainder added. `a` and `b` hold
// `n` floats each.
[[nodiscard]] float dot_product(const float* a, const float* b, std::size_t n);

struct ScoredChunk {
  std::int64_t chunk_id = 0;
  float similarity = 0.0f;
  bool operator==(const ScoredChunk&) const = default;
};

// The order of the vector list: higher similarity first, equal ones by ascending chunk
// id. A NaN similarity (a damaged vector) ranks after every number instead of making
// the order inconsistent.
[[nodiscard]] bool ranks_before(const ScoredChunk& a, const ScoredChunk& b);

// The best `k` rows of `cache` for `query` in vector-list order, rows whose document is
// not in a present `filter` left out. `query` must hold `cache.dims` floats.
[[nodiscard]] std::vector<ScoredChunk> top_vector_hits(
    const VectorCache& cache, std::span<const float> query,
    const std::unordered_set<std::int64_t>* filter, std::size_t k);

}  // namespace tavro
