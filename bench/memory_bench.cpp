// Memory recall as one question pays for it outside the model calls: expiry, then recall
// over the cap of 500 memories of 1024 floats each (loaded from the library file,
// compared one by one), then the recalled ones touched. The question's vector is given,
// as the ask has it from its one query embedding. Target: under 5 ms.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <span>
#include <vector>

#include "core/service/embedding_profiles.hpp"
#include "core/store/memory.hpp"
#include "core/vectors.hpp"
#include "tests/support/library.hpp"

namespace {

using namespace tavro;

constexpr int DIMENSIONS = 1024;
constexpr std::int64_t NOW = 1'800'000'000'000;
constexpr std::int64_t HOUR = 3'600'000;

std::vector<float> unit_vector(std::mt19937& random) {
  std::normal_distribution<float> normal;
  std::vector<float> vector(DIMENSIONS);
  float norm = 0;
  for (auto& v : vector) {
    v = normal(random);
    norm += v * v;
  }
  for (auto& v : vector) v /= std::sqrt(norm);
  return vector;
}

void BM_RecallOverTheCap(benchmark::State& state) {
  tavro::testing::TestLibrary library;
  Store store = library.open();
  const EmbeddingProfile profile{"bench", "1", "f32", DIMENSIONS, true, ""};
  const auto profile_id = *ensure_embedding_profile(store, profile);
  std::mt19937 random(7);
  const auto query = unit_vector(random);
  (void)store.db().execute_batch("BEGIN");
  for (int i = 0; i < MEMORY_CAP; ++i) {
    // Every fiftieth memory near the question, so recall has a few to rank and touch.
    auto vector = unit_vector(random);
    if (i % 50 == 0) {
      for (int d = 0; d < DIMENSIONS; ++d) vector[d] = 0.2f * vector[d] + query[d];
      float norm = 0;
      for (const auto v : vector) norm += v * v;
      for (auto& v : vector) v /= std::sqrt(norm);
    }
    (void)store.db().execute(
        "INSERT INTO memories(text, profile_id, vector, created_ms, last_used_ms) "
        "VALUES ('Användaren har ett minne om något som gäller verksamheten.', ?1, ?2, ?3, ?3)",
        profile_id, std::span<const std::byte>(vector_to_blob(vector)), NOW - i * HOUR);
  }
  (void)store.db().execute_batch("COMMIT");

  std::size_t recalled = 0;
  for (auto _ : state) {
    (void)expire_memories(store, NOW);
    const auto memories = recall_memories(store, query, profile_id, NOW);
    std::vector<std::int64_t> ids;
    for (const auto& memory : *memories) ids.push_back(memory.id);
    (void)touch_memories(store, ids, NOW);
    recalled = ids.size();
  }
  state.counters["recalled"] = static_cast<double>(recalled);
}
BENCHMARK(BM_RecallOverTheCap)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
