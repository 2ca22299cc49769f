// The state snapshot the page asks for at start and after every change, on the main
// thread, over a library of 100 000 documents (one in ten orphaned, the rest spread over
// the statuses) with a root, 40 folder rules and 200 memories. Target: under 50 ms.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "core/index/folder_rules.hpp"
#include "core/index/documents.hpp"
#include "core/status/state_snapshot.hpp"
#include "tests/support/library.hpp"

namespace {

using namespace tavro;

constexpr int DOCUMENTS = 100'000;

void fill_library(tavro::testing::TestLibrary& library) {
  const auto root = library.data / "rot";
  std::filesystem::create_directories(root);
  if (!set_root_folder(library.service, root)) std::abort();
  Store store = library.open();
  Database& db = store.db();
  if (!db.execute_batch("BEGIN")) std::abort();
  const char* const statuses[] = {"indexed", "indexed", "indexed",     "indexed", "indexed",
                                  "queued",  "error",   "unsupported", "indexed", "orphan"};
  for (int i = 0; i < DOCUMENTS; ++i) {
    // Rows as indexing leaves them: a title and a SHA-256 text beside the path.
    if (!db.execute("INSERT INTO documents(source_id, rel_path, title, media_type, size, mtime, "
                    "hash, status) VALUES (1, ?1, ?2, 'text/plain', 1000, 1, ?3, ?4)",
                    "mapp" + std::to_string(i % 40) + "/dokument" + std::to_string(i) + ".txt",
                    "Dokument nummer " + std::to_string(i),
                    std::string(64, "0123456789abcdef"[i % 16]), statuses[i % 10])) {
      std::abort();
    }
  }
  for (int f = 0; f < 40; ++f) {
    const std::string rel = "mapp" + std::to_string(f);
    if (f % 2 == 0) std::filesystem::create_directories(root / rel);
    if (!upsert_folder_rule(store, 1, rel, true, true)) std::abort();
  }
  if (!db.execute("INSERT INTO embedding_profiles(model, revision, quantization, dimensions, "
                  "normalized) VALUES ('m', 'r', 'q', 1, 1)")) {
    std::abort();
  }
  for (int m = 0; m < 200; ++m) {
    if (!db.execute("INSERT INTO memories(text, profile_id, vector, created_ms, last_used_ms) "
                    "VALUES ('Ett minne om verksamheten.', 1, x'00000000', 1, 1)")) {
      std::abort();
    }
  }
  if (!db.execute_batch("COMMIT")) std::abort();
}

void BM_StateSnapshot(benchmark::State& state) {
  tavro::testing::TestLibrary library;
  fill_library(library);
  for (auto _ : state) {
    auto json = get_state(library.service);
    if (!json) std::abort();
    benchmark::DoNotOptimize(json);
  }
}
BENCHMARK(BM_StateSnapshot)->Unit(benchmark::kMillisecond);

// The one step that grows with the library: the counts by status, on an open Store.
void BM_CountDocumentsByStatus(benchmark::State& state) {
  tavro::testing::TestLibrary library;
  fill_library(library);
  Store store = library.open();
  for (auto _ : state) {
    auto counts = count_documents_by_status(store);
    if (!counts) std::abort();
    benchmark::DoNotOptimize(counts);
  }
}
BENCHMARK(BM_CountDocumentsByStatus)->Unit(benchmark::kMillisecond);


}  // namespace

BENCHMARK_MAIN();
