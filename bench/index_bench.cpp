// The scan-and-index job on a generated folder of text and Markdown files against the
// stand-in model server: the first scan (files/s, MB/s, chunks/s; chunking, embedding
// requests and one transaction per document included) and a rescan that finds nothing
// changed. Each is set against a floor measured in the same run on the same tree:
//
// - the first scan against inserting the same chunks with no embedding at all (a
//   library made by open_store, so the same schema and full-text trigger, 4 KiB
//   vectors, one transaction per document);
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

#include "core/index/chunking.hpp"
#include "core/service/embedding_profiles.hpp"
#include "core/extract/markdown.hpp"
#include "core/extract/text.hpp"
#include "core/index/chunk_rows.hpp"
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

// The chunks the real run makes of one generated file (title, chunks), read and chunked
// as indexing does, outside the timing.
struct ChunkedFile {
  std::string rel_path;
  std::string title;
  std::vector<Chunk> chunks;
};

std::vector<ChunkedFile> chunk_folder(const std::filesystem::path& root) {
  std::vector<ChunkedFile> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::string text(static_cast<std::size_t>(entry.file_size()), '\0');
    std::ifstream(entry.path(), std::ios::binary)
        .read(text.data(), static_cast<std::streamsize>(text.size()));
    const ByteSpan bytes(reinterpret_cast<const unsigned char*>(text.data()), text.size());
    const std::string fallback = fallback_title_for_path(entry.path());
    auto document = entry.path().extension() == ".md" ? extract_markdown(bytes, fallback)
                                                      : extract_plain_text(bytes, fallback);
    if (!document) std::abort();
    out.push_back({std::filesystem::relative(entry.path(), root).generic_string(), document->title,
                   chunk_blocks(document->blocks, INDEX_CHUNK_OPTIONS)});
  }
  return out;
}

// The insert-only floor: the same chunks stored by indexing's own row writers (chunk
// rows, full-text trigger, 4 KiB vector rows, the document row; one transaction per
// document, statements prepared once), with no embedding.
void insert_documents(Database& db, const std::vector<ChunkedFile>& files,
                      const std::vector<std::int64_t>& ids, std::int64_t profile) {
  auto documents = IndexingRows::prepare(db).value();
  auto chunk_rows = ChunkRows::prepare(db).value();
  const platform::FileMetadata meta{2500, 1'700'000'000'000, false};
  const std::string hash(64, 'a');
  for (std::size_t d = 0; d < files.size(); ++d) {
    const std::vector<Vector> vectors(files[d].chunks.size(), Vector(1024, 0.25f));
    auto transaction = Transaction::begin(db).value();
    if (!chunk_rows.remove_of(ids[d]) ||
        !chunk_rows.insert(ids[d], files[d].chunks, vectors, profile) ||
        !documents.set_indexed(ids[d], files[d].title, hash, meta) || !transaction.commit()) {
      std::abort();
    }
  }
}

// One run of the floor on a fresh library: the seconds of the inserts alone.
double insert_floor_seconds(const std::filesystem::path& root,
                            const std::vector<ChunkedFile>& files) {
  Library library(root);
  Store store = std::move(open_store(library.service).value());
  Database& db = store.db();
  const std::int64_t source = current_source(store).value();
  const std::int64_t profile = ensure_embedding_profile(store, default_embedding_profile()).value();
  std::vector<std::int64_t> ids;
  auto transaction = Transaction::begin(db).value();
  for (const auto& file : files) {
    if (!db.execute("INSERT INTO documents(source_id, rel_path, title, media_type, status) "
                    "VALUES (?1, ?2, ?3, 'text/plain', 'queued')",
                    source, file.rel_path, file.title)) {
      std::abort();
    }
    ids.push_back(db.last_insert_rowid());
  }
  if (!transaction.commit()) std::abort();
  const auto start = Clock::now();
  insert_documents(db, files, ids, profile);
  return seconds_since(start);
}

// The first scan and its floor taken in turns (scan, floor, scan, floor, …), each on a
// fresh library, so both see the machine in the same state. The benchmark's own time is
// the scans'.
void BM_FirstScan(benchmark::State& state) {
  auto& generated = folder();
  const std::vector<ChunkedFile> files = chunk_folder(generated.root.path());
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
