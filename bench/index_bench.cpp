// The scan-and-index job on a generated folder of text and Markdown files against the
// stand-in model server: the first scan (files/s, MB/s, chunks/s; chunking, embedding
// requests and one transaction per document included) and a rescan that finds nothing
// changed. Each is set against a floor measured in the same run on the same tree:
//
// - the first scan against inserting the same chunks with no embedding at all (a
//   library made by open_store, so the same schema and full-text trigger, but without
//   the change log of the document list, which changelog_bench measures on its own;
//   4 KiB vectors, one transaction per document);
// - the rescan against a warm `find <root> -printf '%s %T@ %p\n'`, the least any walk
//   that reads sizes and times must cost (the best run, output to /dev/null).
//
// Each side and its floor are taken in turns (A B A B …). Both ratios are printed after
// the benchmarks.
//
//   build/bench/index_bench [--benchmark_filter=...]   (TAVRO_BENCH_FILES: file count)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <unistd.h>

#include "bench/first_index_writes.hpp"
#include "core/service/embedding_profiles.hpp"
#include "core/index/documents.hpp"
#include "core/index/folder_rules.hpp"
#include "core/index/scan.hpp"
#include "core/runtime/server.hpp"
#include "tests/support/fake_engine.hpp"
#include "tests/support/standin.hpp"
#include "tests/support/temp_dir.hpp"

extern char** environ;

namespace tavro {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the benchmarks measured, for the ratios printed at the end.
struct Measured {
  double first_scan_chunks_per_s = 0;
  double floor_chunks_per_s = 0;
  double rescan_ms = 0;
  double find_ms = 0;
  // The stand-in's processor time over the first scans, per scan.
  double standin_user_s = 0;
  double standin_system_s = 0;
};
Measured measured;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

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

// User and system seconds the process `pid` has used so far (/proc/PID/stat).
std::pair<double, double> processor_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double user = 0, system = 0;
  // After the name: state is field 3, utime field 14, stime field 15.
  for (int number = 3; number <= 15 && fields >> field; ++number) {
    if (number == 14) user = std::stod(field);
    if (number == 15) system = std::stod(field);
  }
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return {user / ticks, system / ticks};
}

int file_count() {
  const char* value = std::getenv("TAVRO_BENCH_FILES");
  return value != nullptr ? std::atoi(value) : 3000;
}

// Half text, half Markdown, in 20 folders; about 2.5 kB each.
std::uint64_t generate(const std::filesystem::path& root, int files) {
  std::uint64_t bytes = 0;
  unsigned seed = 7;
  for (int i = 0; i < files; ++i) {
    const auto folder = root / ("mapp" + std::to_string(i % 20));
    std::filesystem::create_directories(folder);
    const bool markdown = bench::generated_document_is_markdown(i);
    const std::string text = bench::generated_document_text(i, seed);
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
  std::int64_t chunks() {
    auto store = open_store(service);
    if (!store) std::abort();
    return store->db().query_int64("SELECT COUNT(*) FROM chunks").value();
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

// The chunks the real run makes of each generated file, read and chunked as indexing
// does, outside the timing.
std::vector<bench::ChunkedFile> chunk_folder(const std::filesystem::path& root) {
  std::vector<bench::ChunkedFile> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::string text(static_cast<std::size_t>(entry.file_size()), '\0');
    std::ifstream(entry.path(), std::ios::binary)
        .read(text.data(), static_cast<std::streamsize>(text.size()));
    out.push_back(bench::chunk_text(std::filesystem::relative(entry.path(), root).generic_string(),
                                    text, entry.path().extension() == ".md"));
  }
  return out;
}

// One run of the floor on a fresh library without the change log of the document list,
// so only SQLite's own work is left: the seconds of the inserts alone.
double insert_floor_seconds(const std::filesystem::path& root,
                            const std::vector<bench::ChunkedFile>& files) {
  Library library(root);
  Store store = std::move(open_store(library.service).value());
  bench::remove_change_log(store.db());
  const std::int64_t source = current_source(store).value();
  const std::int64_t profile = ensure_embedding_profile(store, default_embedding_profile()).value();
  const std::vector<std::int64_t> ids = bench::queue_documents(store, source, files);
  const auto start = Clock::now();
  bench::index_documents(store.db(), files, ids, profile);
  return seconds_since(start);
}

// The first scan and its floor taken in turns (scan, floor, scan, floor, …), each on a
// fresh library, so both see the machine in the same state. The benchmark's own time is
// the scans'.
void BM_FirstScan(benchmark::State& state) {
  auto& generated = folder();
  const std::vector<bench::ChunkedFile> files = chunk_folder(generated.root.path());
  std::size_t chunk_count = 0;
  for (const auto& file : files) chunk_count += file.chunks.size();
  double seconds = 0;
  double floor_seconds = 0;
  std::int64_t chunks = 0;
  const pid_t standin = server().process->child().pid();
  double standin_user = 0, standin_system = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::optional<Library> library(std::in_place, generated.root.path());
    const auto standin_before = processor_seconds(standin);
    state.ResumeTiming();
    const auto start = Clock::now();
    library->scan();
    seconds += seconds_since(start);
    state.PauseTiming();
    const auto standin_after = processor_seconds(standin);
    standin_user += standin_after.first - standin_before.first;
    standin_system += standin_after.second - standin_before.second;
    chunks += library->chunks();
    library.reset();
    floor_seconds += insert_floor_seconds(generated.root.path(), files);
    state.ResumeTiming();
  }
  measured.first_scan_chunks_per_s = static_cast<double>(chunks) / seconds;
  measured.standin_user_s = standin_user / static_cast<double>(state.iterations());
  measured.standin_system_s = standin_system / static_cast<double>(state.iterations());
  measured.floor_chunks_per_s =
      static_cast<double>(chunk_count) * static_cast<double>(state.iterations()) / floor_seconds;
  state.counters["chunks/s"] = measured.first_scan_chunks_per_s;
  state.counters["floor chunks/s"] = measured.floor_chunks_per_s;
  state.counters["files/s"] = benchmark::Counter(
      static_cast<double>(generated.files) * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["MB/s"] = benchmark::Counter(
      static_cast<double>(generated.bytes) * state.iterations() / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FirstScan)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// One run of `find` over the tree with its output thrown away, in seconds.
double time_find(const std::filesystem::path& root) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::string program = "find", path = root.string(), printf_flag = "-printf",
              format = "%s %T@ %p\n";
  char* argv[] = {program.data(), path.data(), printf_flag.data(), format.data(), nullptr};
  pid_t pid = 0;
  const auto start = Clock::now();
  const int rc = posix_spawnp(&pid, "find", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (rc != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    std::abort();
  }
  return seconds_since(start);
}

// The rescan and a warm find of the same tree taken in turns; the ratio uses the best
// find and the rescans' mean.
void BM_RescanUnchanged(benchmark::State& state) {
  auto& generated = folder();
  Library library(generated.root.path());
  library.scan();
  time_find(generated.root.path());  // warms the tree for both sides
  double seconds = 0;
  double best_find = 1e9;
  for (auto _ : state) {
    const auto start = Clock::now();
    library.scan();
    seconds += seconds_since(start);
    state.PauseTiming();
    best_find = std::min(best_find, time_find(generated.root.path()));
    state.ResumeTiming();
  }
  measured.rescan_ms = seconds * 1000 / static_cast<double>(state.iterations());
  measured.find_ms = best_find * 1000;
  state.counters["files/s"] = benchmark::Counter(
      static_cast<double>(generated.files) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RescanUnchanged)->Unit(benchmark::kMillisecond)->UseRealTime();

void print_ratios() {
  if (measured.first_scan_chunks_per_s > 0 && measured.floor_chunks_per_s > 0) {
    std::printf("first scan / insert floor: %.0f / %.0f chunks/s = %.2f\n",
                measured.first_scan_chunks_per_s, measured.floor_chunks_per_s,
                measured.first_scan_chunks_per_s / measured.floor_chunks_per_s);
  }
  if (measured.standin_user_s + measured.standin_system_s > 0) {
    std::printf("stand-in processor time per first scan: %.2f s user, %.2f s system\n",
                measured.standin_user_s, measured.standin_system_s);
  }
  if (measured.rescan_ms > 0) {
    std::printf("rescan / warm find: %.2f / %.2f ms = %.2f\n", measured.rescan_ms,
                measured.find_ms, measured.rescan_ms / measured.find_ms);
  }
}

}  // namespace
}  // namespace tavro

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  tavro::print_ratios();
  return 0;
}
