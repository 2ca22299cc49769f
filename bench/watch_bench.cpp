// Folder watching: starting to watch a tree of 10 000 folders (time, and the memory the
// process gains: the kernel's own cost per inotify watch comes on top, about 1 KiB), and
// the delay from a file's change to the start of its rescan with the debounce set to
// zero, through restart_watch and the watch worker with a job that only notes its start.
// Targets: start under 1 s, delay under 50 ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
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

}  // namespace

BENCHMARK_MAIN();
