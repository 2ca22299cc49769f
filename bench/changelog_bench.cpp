// What the change log of the document list costs the library writes of a first
// indexing: the same writes (TAVRO_BENCH_FILES generated documents queued, then each
// indexed in a transaction of its own with its chunks, full-text rows and vectors;
// bench/first_index_writes.hpp) on a fresh library made by open_store, and on one whose
// change log was taken off, the floor. The two sides run in turns (A B A B …).
//
// By default each run is a child under callgrind, instrumented only while it writes, and
// the sides are compared by instructions: the steadiest figure while other work loads
// the machine (1 000 documents unless TAVRO_BENCH_FILES says otherwise; one round, as
// the counts repeat). `--wall` times the writes in this process instead (3 000
// documents, the best of five rounds), with the processor time of each side in user
// and in system mode, where the WAL's writes fall.
//
//   build/bench/changelog_bench [--wall] [--rounds N]
//   build/bench/changelog_bench --side log|floor   (one child run, under callgrind)
#include <sys/resource.h>
#include <valgrind/callgrind.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "bench/first_index_writes.hpp"
#include "bench/process_timing.hpp"
#include "core/runtime/client.hpp"
#include "core/service/embedding_profiles.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavro {
namespace {

using namespace std::chrono_literals;

int file_count(int fallback) {
  const char* value = std::getenv("TAVRO_BENCH_FILES");
  return value != nullptr ? std::atoi(value) : fallback;
}

// Seconds of one run of the writes: wall clock, and this thread's processor time in
// user and in system mode (the WAL's writes are system time).
struct Seconds {
  double wall = 0, user = 0, system = 0;
};

double thread_seconds(const timeval& time) {
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

// One side's writes on a fresh library. Only the writes run under callgrind's
// instrumentation.
Seconds write_library(const std::vector<bench::ChunkedFile>& files, bool change_log) {
  testing::TempDir data;
  auto store = open_store(data / "library.sqlite", 0ms);
  if (!store) std::abort();
  if (!change_log) bench::remove_change_log(store->db());
  if (!store->db().execute("INSERT INTO sources(root_path) VALUES ('/bench')")) std::abort();
  const std::int64_t source = store->db().last_insert_rowid();
  const auto profile = ensure_embedding_profile(*store, default_embedding_profile());
  if (!profile) std::abort();
  rusage before{}, after{};
  ::getrusage(RUSAGE_THREAD, &before);
  const auto start = std::chrono::steady_clock::now();
  CALLGRIND_START_INSTRUMENTATION;
  const std::vector<std::int64_t> ids = bench::queue_documents(*store, source, files);
  bench::index_documents(store->db(), files, ids, *profile);
  CALLGRIND_STOP_INSTRUMENTATION;
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::getrusage(RUSAGE_THREAD, &after);
  return {wall, thread_seconds(after.ru_utime) - thread_seconds(before.ru_utime),
          thread_seconds(after.ru_stime) - thread_seconds(before.ru_stime)};
}

// One child run of `side` under callgrind; its instruction count, or -1.
double child_instructions(const std::string& side, int files, const std::string& out) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  ::setenv("TAVRO_BENCH_FILES", std::to_string(files).c_str(), 1);
  if (bench::run_seconds({"valgrind", "--tool=callgrind", "--instr-atstart=no",
                          "--callgrind-out-file=" + out, self, "--side", side}) < 0) {
    return -1;
  }
  return bench::callgrind_instructions(out);
}

void print_ratio(const char* unit, double log, double floor) {
  std::printf("change log / floor: %.4g / %.4g %s = %.3f (%+.1f %%)\n", log, floor, unit,
              log / floor, (log / floor - 1) * 100);
}

int compare_instructions(int rounds) {
  const int files = file_count(1000);
  testing::TempDir outputs;
  double log = 0, floor = 0;
  for (int round = 0; round < rounds; ++round) {
    const double with = child_instructions("log", files, outputs / "log.out");
    const double without = child_instructions("floor", files, outputs / "floor.out");
    if (with < 0 || without < 0) {
      std::fprintf(stderr, "callgrind did not run (is valgrind installed?); try --wall\n");
      return 1;
    }
    std::printf("round %d: change log %.0f, floor %.0f instructions\n", round + 1, with, without);
    log += with;
    floor += without;
  }
  std::printf("%d documents, instructions of the writes (callgrind), load %.1f\n", files,
              bench::load_average());
  print_ratio("instructions", log / rounds, floor / rounds);
  return 0;
}

int compare_seconds(int rounds) {
  const std::vector<bench::ChunkedFile> files = bench::generated_documents(file_count(3000));
  Seconds best_log{1e9}, best_floor{1e9};
  Seconds log, floor;
  for (int round = 0; round < rounds; ++round) {
    for (const bool change_log : {true, false}) {
      const Seconds run = write_library(files, change_log);
      Seconds& best = change_log ? best_log : best_floor;
      Seconds& sum = change_log ? log : floor;
      best.wall = std::min(best.wall, run.wall);
      sum.user += run.user;
      sum.system += run.system;
    }
  }
  std::printf("%zu documents, %d rounds in turns, load %.1f\n", files.size(), rounds,
              bench::load_average());
  std::printf(
      "processor time per run, user / system: change log %.0f / %.0f ms, floor %.0f / "
      "%.0f ms\n",
      log.user * 1e3 / rounds, log.system * 1e3 / rounds, floor.user * 1e3 / rounds,
      floor.system * 1e3 / rounds);
  print_ratio("ms (best wall clock)", best_log.wall * 1e3, best_floor.wall * 1e3);
  return 0;
}

}  // namespace
}  // namespace tavro

int main(int argc, char** argv) {
  bool wall = false;
  int rounds = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--side" && i + 1 < argc) {
      const std::string_view side = argv[++i];
      const auto files = tavro::bench::generated_documents(tavro::file_count(1000));
      tavro::write_library(files, side == "log");
      return 0;
    }
    if (arg == "--wall") {
      wall = true;
    } else if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--wall] [--rounds N]\n", argv[0]);
      return 2;
    }
  }
  return wall ? tavro::compare_seconds(rounds > 0 ? rounds : 5)
              : tavro::compare_instructions(rounds > 0 ? rounds : 1);
}
