// A shortage that lasts, with the root watched: 30 000 documents in a tree whose deepest
// folder lies 16 below the root, and the process left a few descriptors above what it
// holds once watching runs, so that the library opens and the root can be looked at but
// the walk cannot reach the bottom of the tree. A change in the root brings a pass that
// ends short; the watch worker then owes it. Measured over TAVRO_SHORTAGE_SECONDS (60
// when unset), beside the same time at rest with nothing short, in the same run:
//
//   - the processor time of the whole process, and the passes tried;
//   - once the descriptors are given back, the time until the pass owed has run.
//
// Target: at most 1 s of processor time over the minute of shortage, and the pass caught
// up within a minute of the shortage's end.
//
//   build/bench/catch_up_bench   (TAVRO_SHORTAGE_SECONDS)
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "core/index/folder_rules.hpp"
#include "core/watch/watching.hpp"
#include "tests/support/fake_engine.hpp"
#include "tests/support/recording_app.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace tavro;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int DOCUMENTS = 30'000;
constexpr int DEPTH = 16;
// Above what the process holds with watching running: the library's file, its log and
// index, and a look at the root, but not a walk sixteen folders deep.
constexpr rlim_t SPARE_DESCRIPTORS = 8;

// In the folder "arkiv", read with all below it: 300 folders of 100 documents, and a
// chain of DEPTH folders with one more at its end.
void make_tree(const fs::path& root) {
  for (int i = 0; i < DOCUMENTS / 100; ++i) {
    const fs::path folder = root / "arkiv" / ("mapp" + std::to_string(i));
    fs::create_directories(folder);
    for (int j = 0; j < 100; ++j) {
      std::ofstream(folder / ("dok" + std::to_string(j) + ".txt")) << "text " << i << " " << j;
    }
  }
  fs::path deep = root / "arkiv";
  for (int d = 0; d < DEPTH; ++d) deep /= "djup" + std::to_string(d);
  fs::create_directories(deep);
  std::ofstream(deep / "längst-ner.txt") << "text";
}

double process_cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

rlim_t open_descriptors() {
  rlim_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// The `scan_finished` events so far: all of them, and those a shortage ended.
struct Finished {
  int all = 0;
  int short_of = 0;
};
Finished finished(const testing::RecordingApp& app) {
  Finished count;
  for (const auto& text : app.payloads()) {
    const auto event = nlohmann::json::parse(text);
    if (event["type"] != "scan_finished") continue;
    ++count.all;
    const auto& error = event["error"];
    if (error.is_string() &&
        error.get<std::string>().starts_with("programmet har slut på resurser")) {
      ++count.short_of;
    }
  }
  return count;
}

void BM_ALastingShortageWithTheRootWatched(benchmark::State& state) {
  const char* seconds_text = std::getenv("TAVRO_SHORTAGE_SECONDS");
  const auto window = std::chrono::seconds(seconds_text != nullptr ? std::atoi(seconds_text) : 60);
  testing::TempDir folder;
  const fs::path root = folder / "rot";
  make_tree(root);
  auto service = std::make_shared<Service>(folder / "library.sqlite",
                                           std::make_shared<testing::FakeEngine>(), 0ms);
  if (!set_root_folder(*service, root) || !include_folder(*service, "arkiv", true)) {
    state.SkipWithError("no root");
    return;
  }
  rlimit normal{};
  ::getrlimit(RLIMIT_NOFILE, &normal);

  for (auto _ : state) {
    auto app = std::make_shared<testing::RecordingApp>();
    std::atomic<bool> ended{false};
    WatchSeams seams;
    seams.worker.ended = [&ended] { ended = true; };
    restart_watch(app, service, seams);
    if (const auto status = service->watch_status.get(); status.state != WATCH_ACTIVE) {
      state.SkipWithError((status.state + ": " + status.message).c_str());
      return;
    }
    std::this_thread::sleep_for(1s);
    const double rest_start = process_cpu_ms();
    std::this_thread::sleep_for(window);
    const double rest_ms = process_cpu_ms() - rest_start;

    rlimit short_of = normal;
    short_of.rlim_cur = open_descriptors() + SPARE_DESCRIPTORS;
    ::setrlimit(RLIMIT_NOFILE, &short_of);
    const double short_start = process_cpu_ms();
    const auto began = std::chrono::steady_clock::now();
    std::ofstream(root / "arkiv" / "mapp0" / "ändrad.txt") << "ändrad";
    std::this_thread::sleep_for(window);
    const double short_ms = process_cpu_ms() - short_start;
    const Finished during = finished(*app);

    ::setrlimit(RLIMIT_NOFILE, &normal);
    const auto given_back = std::chrono::steady_clock::now();
    double caught_up_s = -1;
    while (std::chrono::steady_clock::now() - given_back < 3min) {
      const Finished now = finished(*app);
      if (now.all - now.short_of > during.all - during.short_of) {
        caught_up_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - given_back)
                          .count();
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    stop_watch(*service);
    while (!ended) std::this_thread::sleep_for(1ms);

    state.counters["shortage_s"] = std::chrono::duration<double>(given_back - began).count();
    state.counters["cpu_ms_short"] = short_ms;
    state.counters["cpu_ms_at_rest"] = rest_ms;
    state.counters["passes_short"] = during.short_of;
    state.counters["caught_up_s"] = caught_up_s;
  }
}
BENCHMARK(BM_ALastingShortageWithTheRootWatched)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
