// Watching with the real scan-and-index job against the stand-in model server: the
// rescan that a change brings reads and indexes every file, and those reads bring no
// rescan of their own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/index/folder_rules.hpp"
#include "core/runtime/client.hpp"
#include "core/runtime/server.hpp"
#include "core/watch/watching.hpp"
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

// A pass that cannot start the thread it embeds on (a control group at its count of
// processes) ends with the shortage's text and indexes nothing; the worker goes on, and
// the next change is indexed.
TEST_F(WatchingIndex, APassShortOfThreadsIsReportedAndTheWorkerGoesOn) {
  restart_watch(app_, service_, seams());
  ASSERT_EQ(service_->watch_status.get().state, "active");
  {
    const platform::RefusedThreadStarts refused(EAGAIN);
    write("anteckning.md", "# Rubrik\n\nEn mening om pumpar.");
    settle();
    ASSERT_TRUE(wait_for_scans(1));
  }
  EXPECT_EQ(events_of("scan_finished").at(0)["error"],
            "programmet har slut på resurser just nu: kunde inte starta fler trådar eller "
            "processer (felkod 11); inget ändrades, försök igen om en stund");
  EXPECT_TRUE(events_of("index_done").empty());

  write("anteckning.md", "# Rubrik\n\nEn mening om pumpar och filter.");
  settle();
  ASSERT_TRUE(wait_for_scans(2));
  EXPECT_EQ(events_of("scan_finished").at(1)["error"], nullptr);
  ASSERT_EQ(events_of("index_done").size(), 1u);
  EXPECT_EQ(events_of("index_done").at(0)["indexed"], 1);
}

}  // namespace
}  // namespace tavro
