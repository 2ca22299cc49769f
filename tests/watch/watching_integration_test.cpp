// Watching with the real scan-and-index job against the stand-in model server: the
// rescan that a change brings reads and indexes every file, and those reads bring no
// rescan of their own; a pass cut short by a shortage of the program's own changes
// nothing and is caught up by itself once the shortage passes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/index/folder_rules.hpp"
#include "core/runtime/client.hpp"
#include "core/runtime/server.hpp"
#include "core/status/state_snapshot.hpp"
#include "core/watch/watching.hpp"
#include "platform/fs/mounts.hpp"
#include "platform/process/start_thread.hpp"
#include "tests/support/fake_engine.hpp"
#include "tests/support/matchers.hpp"
#include "tests/support/recording_app.hpp"
#include "tests/support/standin.hpp"
#include "tests/support/standin_scan.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavro {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Succeeds;
namespace fs = std::filesystem;

class WatchingIndex : public testing::StandinEmbeddingSuite {
 protected:
  void SetUp() override {
    ASSERT_TRUE(embedding_server_running());
    engine_->set_embedding_client(embedding_client());
    fs::create_directories(root());
    ASSERT_THAT(set_root_folder(*service_, root()), Succeeds());
  }
  void TearDown() override {
    stop_watch(*service_);
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, 10s, [this] { return ended_; }));
  }

  fs::path root() const { return folder_ / "rot"; }
  void write(const std::string& name, std::string_view text) {
    std::ofstream(root() / name, std::ios::binary | std::ios::trunc) << text;
  }
  WatchSeams seams() {
    WatchSeams s;
    s.watcher.debounce = 2000ms;
    s.watcher.tick = 2ms;
    s.watcher.now = [this] {
      return std::chrono::steady_clock::time_point(std::chrono::milliseconds(clock_ms_.load()));
    };
    s.worker.ended = [this] {
      {
        const std::lock_guard lock(mutex_);
        ended_ = true;
      }
      changed_.notify_all();
    };
    return s;
  }
  // Lets what happened reach the watcher, then moves its clock past the debounce.
  void settle() {
    std::this_thread::sleep_for(50ms);
    clock_ms_ += 2000;
  }
  std::vector<json> events_of(std::string_view type) const {
    std::vector<json> out;
    for (const auto& text : app_->payloads()) {
      auto event = json::parse(text);
      if (event["type"] == type) out.push_back(event);
    }
    return out;
  }
  bool wait_for_scans(std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (events_of("scan_finished").size() < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  testing::TempDir folder_;
  std::shared_ptr<testing::FakeEngine> engine_ = std::make_shared<testing::FakeEngine>();
  std::shared_ptr<Service> service_ =
      std::make_shared<Service>(folder_ / "library.sqlite", engine_, 0ms);
  std::shared_ptr<testing::RecordingApp> app_ = std::make_shared<testing::RecordingApp>();
  std::atomic<std::int64_t> clock_ms_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool ended_ = false;  // guarded by mutex_
};

TEST_F(WatchingIndex, TheRescanReadsEveryFileAndItsReadsBringNoRescan) {
  restart_watch(app_, service_, seams());
  ASSERT_EQ(service_->watch_status.get().state, "active");
  for (int i = 0; i < 5; ++i) {
    write("anteckning" + std::to_string(i) + ".md",
          "# Rubrik " + std::to_string(i) + "\n\nEn mening om ämne nummer " + std::to_string(i));
  }
  settle();
  ASSERT_TRUE(wait_for_scans(1));
  ASSERT_EQ(events_of("index_done").at(0)["indexed"], 5);
  EXPECT_EQ(events_of("scan_finished").at(0)["error"], nullptr);

  // Whatever the indexing's reads made the watcher see has had its debounce twice over.
  settle();
  settle();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(events_of("scan_finished").size(), 1u);

  // The watcher still hears real changes.
  write("anteckning0.md", "# Ändrad\n\nNy text");
  settle();
  ASSERT_TRUE(wait_for_scans(2));
  EXPECT_EQ(events_of("scanned").back()["changed"], 1);
}

// The program short of descriptors as a change is scanned (its mount table cannot be
// read): the pass ends with the shortage text and writes nothing, the state says what
// it said, and while the shortage lasts the worker only looks every few seconds; once it
// passes, the change is read within seconds with nobody asking.
TEST_F(WatchingIndex, APassCutShortByAShortageIsCaughtUpOnceItPasses) {
  auto short_of_descriptors = std::make_shared<std::atomic<bool>>(false);
  const MountPoints mounts =
      [short_of_descriptors]() -> std::expected<std::vector<fs::path>, std::error_code> {
    if (*short_of_descriptors) return std::unexpected(std::make_error_code(std::errc::too_many_files_open));
    return platform::mount_points();
  };
  WatchSeams watch_seams = seams();
  watch_seams.worker.mount_points = mounts;
  restart_watch(app_, service_, watch_seams);
  ASSERT_EQ(service_->watch_status.get().state, "active");
  write("a.md", "# Första\n\nEtt ord om äpplen");
  settle();
  ASSERT_TRUE(wait_for_scans(1));
  const auto state = [&] { return build_state_snapshot(*service_, mounts).value(); };
  const auto counts_before = state().status_counts;

  *short_of_descriptors = true;
  write("b.md", "# Andra\n\nEtt ord om päron");
  settle();
  ASSERT_TRUE(wait_for_scans(2));
  const std::string shortage = LibraryError(LibraryError::Shortage{EMFILE}).text();
  EXPECT_EQ(events_of("scan_finished").at(1)["error"], shortage);
  EXPECT_EQ(state().status_counts, counts_before);
  EXPECT_TRUE(state().root_available);
  EXPECT_EQ(service_->watch_status.get().state, "active");
  // Looked at every few seconds, never scanned, while the shortage lasts.
  std::this_thread::sleep_for(CATCH_UP_INTERVAL * 2);
  EXPECT_EQ(events_of("scan_finished").size(), 2u);

  *short_of_descriptors = false;
  const auto passed = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_for_scans(3));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - passed);
  std::printf("figures: a pass cut short by a shortage: caught up %lld ms after it passed\n",
              static_cast<long long>(took.count()));
  EXPECT_LE(took, CATCH_UP_INTERVAL + 3s);
  EXPECT_EQ(events_of("scan_finished").at(2)["error"], nullptr);
  EXPECT_EQ(events_of("index_done").back()["indexed"], 1);
  EXPECT_FALSE(service_->pass_owed.load());
}

// A pass that cannot start the thread it embeds on (a control group at its count of
// processes) ends with the shortage's text and indexes nothing; the worker goes on, and
// once threads can be made again the file is indexed within seconds with nobody asking.
TEST_F(WatchingIndex, APassShortOfThreadsIsReportedAndCaughtUpOnceThreadsCanBeMade) {
  restart_watch(app_, service_, seams());
  ASSERT_EQ(service_->watch_status.get().state, "active");
  {
    const platform::RefusedThreadStarts refused(EAGAIN);
    write("anteckning.md", "# Rubrik\n\nEn mening om pumpar.");
    settle();
    ASSERT_TRUE(wait_for_scans(1));
    EXPECT_EQ(events_of("scan_finished").at(0)["error"],
              "programmet har slut på resurser just nu: kunde inte starta fler trådar eller "
              "processer (felkod 11); inget ändrades, försök igen om en stund");
    EXPECT_TRUE(events_of("index_done").empty());
    // While no thread can be made the worker only looks.
    std::this_thread::sleep_for(CATCH_UP_INTERVAL + 500ms);
    EXPECT_EQ(events_of("scan_finished").size(), 1u);
  }

  ASSERT_TRUE(wait_for_scans(2));
  EXPECT_EQ(events_of("scan_finished").at(1)["error"], nullptr);
  ASSERT_EQ(events_of("index_done").size(), 1u);
  EXPECT_EQ(events_of("index_done").at(0)["indexed"], 1);
}

}  // namespace
}  // namespace tavro
