// The generated library of the retrieval and ask benchmarks: deterministic unit vectors
// of 1024 floats, chunk texts drawn from 4 000 made-up words (skewed towards the first,
// as natural text is), fifty chunks per document and one document in twenty still
// queued, written in one transaction; and the floor a cache load is set against.
//
// Threads: the benchmark's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/runtime/client.hpp"
#include "core/store/store.hpp"

namespace tavro::bench {

inline constexpr std::uint32_t DIMS = 1024;
// Mid-frequency words: each matches a few per cent of the chunks, so bm25 has real work.
inline constexpr const char* QUESTION = "Vad säger avtalen om sakurt och lomive?";

// Deterministic pseudo-random numbers (splitmix64): the same library on every run.
struct Random {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  float unit() { return static_cast<float>(next() >> 40) / static_cast<float>(1 << 24); }
};

// A unit vector of DIMS floats from `random`.
void unit_vector(Random& random, float* out);

// Ends the benchmark with a message when `ok` is false.
void check(bool ok, const char* what);

// Fills the empty library of `store` with `chunks` chunks and their vectors under
// `profile` (whose dimensions must be DIMS); returns the profile's id.
std::int64_t generate_library(Store& store, const EmbeddingProfile& profile, Random& random,
                              std::size_t chunks);

// The floor of a cache load: the same rows as the cache reads, into arrays of `rows`
// rows allocated beforehand.
void preallocated_cache_read(Store& store, std::int64_t profile_id, std::size_t rows);

}  // namespace tavro::bench
