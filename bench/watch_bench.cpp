// Folder watching: starting to watch a tree of 10 000 folders (time, and the memory the
// process gains: the kernel's own cost per inotify watch comes on top, about 1 KiB), and
// the delay from a file's change to the start of its rescan with the debounce set to
// zero, through restart_watch and the watch worker with a job that only notes its start.
// Targets: start under 1 s, delay under 50 ms. Beside them, the processor time a minute of
// a watched root at rest, over the same time with nothing watched.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "core/index/folder_rules.hpp"
#include "core/watch/watching.hpp"
#include "platform/watch/watcher.hpp"
#include "tests/support/fake_engine.hpp"
#include "tests/support/recording_app.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace tavro;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// 100 folders of 99 folders each, one file in every one: 10 000 folders with the root.
void make_tree(const fs::path& root) {
  for (int i = 0; i < 100; ++i) {
    const fs::path top = root / ("mapp" + std::to_string(i));
    for (int j = 0; j < 99; ++j) {
      fs::create_directories(top / ("under" + std::to_string(j)));
      std::ofstream(top / ("under" + std::to_string(j)) / "fil.txt") << "text";
    }
    std::ofstream(top / "fil.txt") << "text";
  }
}

// The process's resident memory in KiB.
long resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

void BM_StartWatchingTenThousandFolders(benchmark::State& state) {
  tavro::testing::TempDir root;
  make_tree(root.path());
  std::size_t watched = 0;
  long gained = 0;
  for (auto _ : state) {
    const long before = resident_kib();
    auto watcher =
        platform::watch::Watcher::start(root.path(), [](const platform::watch::Batch&) {});
    if (!watcher) {
      state.SkipWithError(watcher.error().c_str());
      return;
    }
    watched = (*watcher)->watch_count();
    gained = std::max(gained, resident_kib() - before);
    state.PauseTiming();
    watcher->reset();
    state.ResumeTiming();
  }
  state.counters["folders"] = static_cast<double>(watched);
  state.counters["rss_gain_kib"] = static_cast<double>(gained);
}
BENCHMARK(BM_StartWatchingTenThousandFolders)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ChangeToRescanStart(benchmark::State& state) {
  tavro::testing::TempDir folder;
  const fs::path root = folder / "rot";
  make_tree(root);
  auto service = std::make_shared<Service>(folder / "library.sqlite",
                                           std::make_shared<tavro::testing::FakeEngine>(), 0ms);
  if (!set_root_folder(*service, root)) {
    state.SkipWithError("no root");
    return;
  }
  std::mutex mutex;
  std::condition_variable started;
  std::optional<std::chrono::steady_clock::time_point> scan_start;
  std::atomic<bool> ended{false};
  WatchSeams seams;
  seams.watcher.debounce = 0ms;
  seams.worker.scan = [&](Service&, const EventSink&) {
    {
      const std::lock_guard lock(mutex);
      scan_start = std::chrono::steady_clock::now();
    }
    started.notify_all();
    return ServiceResult<void>{};
  };
  seams.worker.ended = [&ended] { ended = true; };
  restart_watch(std::make_shared<tavro::testing::RecordingApp>(), service, seams);
  if (const auto status = service->watch_status.get(); status.state != WATCH_ACTIVE) {
    state.SkipWithError((status.state + ": " + status.message).c_str());
    return;
  }

  std::chrono::nanoseconds worst{0};
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      const std::lock_guard lock(mutex);
      scan_start.reset();
    }
    state.ResumeTiming();
    const auto changed = std::chrono::steady_clock::now();
    std::ofstream(root / "ändrad.txt") << "ändrad " << n++;  // the root is always read
    std::unique_lock lock(mutex);
    if (!started.wait_for(lock, 5s, [&] { return scan_start.has_value(); })) {
      state.SkipWithError("no rescan");
      break;
    }
    const auto delay = *scan_start - changed;
    worst = std::max(worst, std::chrono::duration_cast<std::chrono::nanoseconds>(delay));
    state.SetIterationTime(std::chrono::duration<double>(delay).count());
    lock.unlock();
    state.PauseTiming();
    std::this_thread::sleep_for(20ms);  // let the write's last events pass
    state.ResumeTiming();
  }
  state.counters["worst_ms"] = std::chrono::duration<double, std::milli>(worst).count();
  stop_watch(*service);
  while (!ended) std::this_thread::sleep_for(1ms);
}
BENCHMARK(BM_ChangeToRescanStart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

// The processor time of the whole process, user and system, in milliseconds.
double process_cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// The processor time a minute of a watched root at rest: watching with its real timings
// (the watcher's ticks and looks at the root, the worker waiting for its periodic
// rescan), nothing changing, beside the same time with nothing watched, measured in the
// same run. TAVRO_REST_SECONDS sets each window (20 s when unset).
void BM_RootWatchedAtRest(benchmark::State& state) {
  const char* seconds_text = std::getenv("TAVRO_REST_SECONDS");
  const auto window = std::chrono::seconds(seconds_text != nullptr ? std::atoi(seconds_text) : 20);
  tavro::testing::TempDir folder;
  const fs::path root = folder / "ovan" / "rot";
  for (int i = 0; i < 100; ++i) {
    fs::create_directories(root / ("mapp" + std::to_string(i)));
    std::ofstream(root / ("mapp" + std::to_string(i)) / "fil.txt") << "text";
  }
  auto service = std::make_shared<Service>(folder / "library.sqlite",
                                           std::make_shared<tavro::testing::FakeEngine>(), 0ms);
  if (!set_root_folder(*service, root)) {
    state.SkipWithError("no root");
    return;
  }
  const auto per_minute = [&window](double ms) {
    return ms * 60.0 / static_cast<double>(window.count());
  };
  double floor_ms = 0;
  double watched_ms = 0;
  for (auto _ : state) {
    const double idle_start = process_cpu_ms();
    std::this_thread::sleep_for(window);
    floor_ms = per_minute(process_cpu_ms() - idle_start);

    std::atomic<bool> ended{false};
    WatchSeams seams;
    seams.worker.ended = [&ended] { ended = true; };
    restart_watch(std::make_shared<tavro::testing::RecordingApp>(), service, seams);
    if (const auto status = service->watch_status.get(); status.state != WATCH_ACTIVE) {
      state.SkipWithError((status.state + ": " + status.message).c_str());
      return;
    }
    std::this_thread::sleep_for(1s);  // watching settles after its start
    const double watched_start = process_cpu_ms();
    std::this_thread::sleep_for(window);
    watched_ms = per_minute(process_cpu_ms() - watched_start);
    stop_watch(*service);
    while (!ended) std::this_thread::sleep_for(1ms);
  }
  state.counters["cpu_ms_per_min_watched"] = watched_ms;
  state.counters["cpu_ms_per_min_floor"] = floor_ms;
  state.counters["cpu_ms_per_min_over_floor"] = watched_ms - floor_ms;
}
BENCHMARK(BM_RootWatchedAtRest)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
