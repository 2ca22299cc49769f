// Retrieval over generated libraries of 100 000 chunks (and 1 000 000 when
// TAVRO_BENCH_MILLION is set) with 1024-dimension vectors. Each step is set against a
// floor measured in the same run on the same data, and against the straightforward
// form it replaced:
//
// - vector step (top-k over the cache) ÷ a plain one-core dot-product scan of the same
//   array into a preallocated score array; the replaced form scores with a plain float
//   loop and stable-sorts every row;
// - full-text step ÷ the bare `chunks_fts MATCH … ORDER BY rank LIMIT` query; the
//   replaced form joins every match to chunks and documents before ranking;
// - cache load ÷ reading the same blobs into arrays allocated beforehand; the replaced
//   form grows its arrays row by row;
// - the fused search, question embedding excluded (the client answers at once).
//
// Each step, its floor and the replaced form run in turns (A B C A B C …). The ratios
// are printed after the benchmarks.
//
//   build/bench/search_bench [--benchmark_filter=...]   (TAVRO_BENCH_MILLION=1: 1M too)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/generated_library.hpp"
#include "bench/in_turns.hpp"
#include "core/search/detail/steps.hpp"
#include "core/search/search.hpp"
#include "core/search/vector_cache.hpp"
#include "core/search/vector_search.hpp"
#include "core/service/embedding_profiles.hpp"
#include "tests/support/fake_engine.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavro {
namespace {

using Clock = std::chrono::steady_clock;
using bench::check;
using bench::DIMS;
using bench::QUESTION;
using bench::Random;

class FixedEmbeddings : public EmbeddingClient {
 public:
  FixedEmbeddings(EmbeddingProfile profile, Vector query)
      : profile_(std::move(profile)), query_(std::move(query)) {}
  const EmbeddingProfile& profile() const override { return profile_; }
  std::expected<std::vector<Vector>, RuntimeError> embed_documents(
      const std::vector<std::string>& texts) const override {
    return std::vector<Vector>(texts.size(), query_);
  }
  std::expected<Vector, RuntimeError> embed_query(std::string_view) const override {
    return query_;
  }

 private:
  EmbeddingProfile profile_;
  Vector query_;
};

struct Library {
  std::size_t chunks = 0;
  testing::TempDir dir;
  std::optional<Store> store;
  EmbeddingContext embedder;
  std::shared_ptr<const VectorCache> cache;
  std::int64_t profile_id = 0;
  std::string expression;

  explicit Library(std::size_t n) : chunks(n) {
    auto opened = open_store(dir.path() / "library.sqlite", std::chrono::milliseconds(0));
    check(opened.has_value(), "open_store");
    store.emplace(std::move(*opened));
    EmbeddingProfile profile = default_embedding_profile();
    profile.dimensions = DIMS;
    Random random{42};
    Vector query(DIMS);
    bench::unit_vector(random, query.data());
    auto engine = std::make_shared<testing::FakeEngine>();
    embedder = {engine, std::make_shared<FixedEmbeddings>(profile, query)};
    engine->set_embedding_client(embedder.client);
    profile_id = bench::generate_library(*store, profile, random, chunks);
    expression = fts_match_expression(QUESTION);
    auto loaded = load_vector_cache(*store, embedder);
    check(loaded.has_value(), "load_vector_cache");
    cache = *loaded;
  }
};

// Mean time per iteration of each benchmark, by name, for the ratios.
std::map<std::string, double> seconds_per_iteration;

float plain_dot(const float* a, const float* b, std::size_t n) {
  float sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

// Each step, its floor and the form it replaced are one benchmark, run in turns
// (bench/in_turns.hpp); the cache load's sides warm up first, so that a side reading the
// whole library file does not pay for pages another pushed out of the page cache.
void register_all(Library& lib) {
  const std::string size = std::to_string(lib.chunks);
  const Vector query = *lib.embedder.client->embed_query("");
  std::vector<bench::Side> sides;
  const auto add = [&](const std::string& what, std::function<void()> body) {
    sides.push_back({what + "/" + size, std::move(body)});
  };
  const auto compare = [&](const std::string& what, bool warm) {
    const std::string name = what + "/" + size;
    benchmark::RegisterBenchmark(name.c_str(),
                                 [group = std::move(sides), warm](benchmark::State& state) {
                                   bench::in_turns(state, group, warm, seconds_per_iteration);
                                 })
        ->Unit(benchmark::kMillisecond);
    sides.clear();
  };

  add("vector_step",
      [&lib, query] { benchmark::DoNotOptimize(top_vector_hits(*lib.cache, query, nullptr, 30)); });
  add("vector_floor_scan",
      [&lib, query, scores = std::make_shared<std::vector<float>>(lib.cache->rows())] {
        for (std::size_t i = 0; i < lib.cache->rows(); ++i) {
          (*scores)[i] = dot_product(lib.cache->row(i), query.data(), DIMS);
        }
        benchmark::DoNotOptimize(scores->data());
      });
  add("vector_replaced_sort_all", [&lib, query] {
    std::vector<ScoredChunk> all(lib.cache->rows());
    for (std::size_t i = 0; i < all.size(); ++i) {
      all[i] = {lib.cache->chunk_ids[i], plain_dot(lib.cache->row(i), query.data(), DIMS)};
    }
    std::stable_sort(all.begin(), all.end(), [](const ScoredChunk& a, const ScoredChunk& b) {
      return a.similarity > b.similarity;
    });
    all.resize(30);
    benchmark::DoNotOptimize(all.data());
  });
  compare("vector", false);

  add("fts_step", [&lib] {
    benchmark::DoNotOptimize(search_detail::fts_list(*lib.store, lib.expression, nullptr, 30));
  });
  add("fts_floor_bare", [&lib] {
    auto stmt = *lib.store->db().prepare(
        "SELECT rowid FROM chunks_fts WHERE chunks_fts MATCH ?1 ORDER BY rank LIMIT ?2");
    stmt.bind_all(lib.expression, std::int64_t{120});
    std::int64_t sum = 0;
    while (*stmt.step()) sum += stmt.column_int64(0);
    benchmark::DoNotOptimize(sum);
  });
  add("fts_replaced_joined", [&lib] {
    auto stmt = *lib.store->db().prepare(
        "SELECT c.id, c.document_id FROM chunks_fts JOIN chunks c ON c.id = chunks_fts.rowid"
        " JOIN documents d ON d.id = c.document_id WHERE chunks_fts MATCH ?1"
        " AND d.status = 'indexed' AND d.availability = 'available'"
        " ORDER BY bm25(chunks_fts) LIMIT ?2");
    stmt.bind_all(lib.expression, std::int64_t{120});
    std::int64_t sum = 0;
    while (*stmt.step()) sum += stmt.column_int64(0);
    benchmark::DoNotOptimize(sum);
  });
  compare("fts", false);

  add("fused_search", [&lib] {
    auto hits = search_chunks(*lib.store, lib.cache, lib.embedder, QUESTION, SearchOptions{});
    check(hits.has_value() && !hits->empty(), "search_chunks");
    benchmark::DoNotOptimize(hits->data());
  });
  compare("fused", false);

  const std::string rows_sql =
      " FROM embeddings e JOIN chunks c ON c.id = e.chunk_id JOIN documents d ON d.id ="
      " c.document_id WHERE e.profile_id = ?1 AND d.status = 'indexed' AND d.availability ="
      " 'available' ORDER BY e.chunk_id";
  add("cache_load",
      [&lib] { benchmark::DoNotOptimize(load_vector_cache(*lib.store, lib.embedder)); });
  add("cache_floor_preallocated",
      [&lib] { bench::preallocated_cache_read(*lib.store, lib.profile_id, lib.cache->rows()); });
  add("cache_replaced_growing", [&lib, rows_sql] {
    VectorCache cache;
    auto stmt = *lib.store->db().prepare("SELECT e.chunk_id, c.document_id, e.vector" + rows_sql);
    stmt.bind(1, lib.profile_id);
    while (*stmt.step()) {
      const auto blob = stmt.column_blob(2);
      if (blob.size() != DIMS * sizeof(float)) continue;
      cache.chunk_ids.push_back(stmt.column_int64(0));
      cache.document_ids.push_back(stmt.column_int64(1));
      const auto* floats = reinterpret_cast<const float*>(blob.data());
      cache.values.insert(cache.values.end(), floats, floats + DIMS);
    }
    benchmark::DoNotOptimize(cache.values.data());
  });
  compare("cache", true);
}

void print_ratio(const std::string& size, const char* what, const char* step, const char* floor) {
  const auto a = seconds_per_iteration.find(std::string(step) + "/" + size);
  const auto b = seconds_per_iteration.find(std::string(floor) + "/" + size);
  if (a == seconds_per_iteration.end() || b == seconds_per_iteration.end()) return;
  std::printf("%-34s %9.2f ms ÷ %9.2f ms = %.2f\n", what, a->second * 1e3, b->second * 1e3,
              a->second / b->second);
}

}  // namespace
}  // namespace tavro

int main(int argc, char** argv) {
  using namespace tavro;
  benchmark::Initialize(&argc, argv);
  std::vector<std::unique_ptr<Library>> libraries;
  libraries.push_back(std::make_unique<Library>(100'000));
  if (std::getenv("TAVRO_BENCH_MILLION") != nullptr) {
    libraries.push_back(std::make_unique<Library>(1'000'000));
  }
  for (auto& library : libraries) register_all(*library);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  for (auto& library : libraries) {
    const std::string size = std::to_string(library->chunks);
    std::printf("\n%s chunks\n", size.c_str());
    print_ratio(size, "vector step ÷ one-core scan", "vector_step", "vector_floor_scan");
    print_ratio(size, "replaced vector step ÷ scan", "vector_replaced_sort_all",
                "vector_floor_scan");
    print_ratio(size, "full-text step ÷ bare FTS5", "fts_step", "fts_floor_bare");
    print_ratio(size, "replaced full-text ÷ bare FTS5", "fts_replaced_joined", "fts_floor_bare");
    print_ratio(size, "cache load ÷ preallocated read", "cache_load", "cache_floor_preallocated");
    print_ratio(size, "replaced load ÷ preallocated read", "cache_replaced_growing",
                "cache_floor_preallocated");
    const auto fused = seconds_per_iteration.find("fused_search/" + size);
    if (fused != seconds_per_iteration.end()) {
      std::printf("%-34s %9.2f ms\n", "fused search", fused->second * 1e3);
    }
  }
}
