// The scan-and-index job on a generated folder of text and Markdown files against the
// stand-in model server: the first scan (files/s, MB/s; chunking, embedding requests
// and one transaction per document included) and a rescan that finds nothing changed.
//
//   build/bench/index_bench [--benchmark_filter=...]   (TAVRO_BENCH_FILES: file count)
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "core/index/folder_rules.hpp"
#include "core/index/scan.hpp"
#include "core/runtime/server.hpp"
#include "tests/support/fake_engine.hpp"
#include "tests/support/standin.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavro {
namespace {

using namespace std::chrono_literals;

struct Running {
  testing::StandinServer standin;
  std::optional<ServerProcess> process;
};

Running& server() {
  static std::optional<Running> running;
  if (!running) {
    running.emplace();
    auto process = start_server(running->standin.params(false), false);
    if (!process) std::abort();
    running->process.emplace(std::move(*process));
  }
  return *running;
}

int file_count() {
  const char* value = std::getenv("TAVRO_BENCH_FILES");
  return value != nullptr ? std::atoi(value) : 3000;
}

const char* const WORDS[] = {"faktura",   "avtal",   "leverans", "betalning", "kund",   "pris",
                             "månad",     "rapport", "projekt",  "möte",      "beslut", "budget",
                             "underhåll", "filter",  "pump",     "garanti"};

// A paragraph of `words` words drawn from the list by a simple generator.
std::string paragraph(unsigned& seed, int words) {
  std::string text;
  for (int i = 0; i < words; ++i) {
    seed = seed * 1103515245u + 12345u;
    if (i > 0) text += ' ';
    text += WORDS[(seed >> 16) % std::size(WORDS)];
  }
  return text + ".";
}

// Half text, half Markdown, in 20 folders; about 2.5 kB each.
std::uint64_t generate(const std::filesystem::path& root, int files) {
  std::uint64_t bytes = 0;
  unsigned seed = 7;
  for (int i = 0; i < files; ++i) {
    const auto folder = root / ("mapp" + std::to_string(i % 20));
    std::filesystem::create_directories(folder);
    std::string text;
    const bool markdown = i % 2 == 1;
    if (markdown) text += "# Dokument " + std::to_string(i) + "\n\n";
    for (int p = 0; p < 6; ++p) {
      if (markdown && p == 3) text += "## Avsnitt\n\n";
      text += paragraph(seed, 50) + "\n\n";
    }
    std::ofstream(folder / ("dok" + std::to_string(i) + (markdown ? ".md" : ".txt"))) << text;
    bytes += text.size();
  }
  return bytes;
}

struct Library {
  testing::TempDir data;
  std::shared_ptr<testing::FakeEngine> engine = std::make_shared<testing::FakeEngine>();
  Service service{data / "library.sqlite", engine, 0ms};

  explicit Library(const std::filesystem::path& root) {
    auto& running = server();
    engine->set_embedding_client(std::make_shared<ServerEmbeddingClient>(
        running.process->port(), running.process->api_key(), default_embedding_profile()));
    if (!set_root_folder(service, root)) std::abort();
    for (int f = 0; f < 20; ++f) {
      if (!include_folder(service, "mapp" + std::to_string(f), true)) std::abort();
    }
  }
  void scan() {
    if (!scan_and_index(service, EventSink(), {})) std::abort();
  }
};

struct Folder {
  testing::TempDir root;
  int files = file_count();
  std::uint64_t bytes = generate(root.path(), files);
};

Folder& folder() {
  static Folder instance;
  return instance;
}

void BM_FirstScan(benchmark::State& state) {
  auto& generated = folder();
  for (auto _ : state) {
    state.PauseTiming();
    std::optional<Library> library(std::in_place, generated.root.path());
    state.ResumeTiming();
    library->scan();
    state.PauseTiming();
    library.reset();
    state.ResumeTiming();
  }
  state.counters["files/s"] = benchmark::Counter(
      static_cast<double>(generated.files) * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["MB/s"] = benchmark::Counter(
      static_cast<double>(generated.bytes) * state.iterations() / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FirstScan)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_RescanUnchanged(benchmark::State& state) {
  auto& generated = folder();
  Library library(generated.root.path());
  library.scan();
  for (auto _ : state) library.scan();
  state.counters["files/s"] = benchmark::Counter(
      static_cast<double>(generated.files) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RescanUnchanged)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tavro

BENCHMARK_MAIN();
