// The inotify watcher on real folders with a short debounce and its debouncer on given
// times.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>

#include "platform/watch/debouncer.hpp"
#include "platform/watch/watcher.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavro::platform::watch {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace fs = std::filesystem;

// ---- The debouncer ---------------------------------------------------------------------

TEST(Debouncer, APathLeavesOnceQuietForTheDebounceTimeInTheOrderOfFirstChange) {
  const Debouncer::TimePoint t0{};
  Debouncer debouncer(2000ms);
  debouncer.touch("/r/b", t0);
  debouncer.touch("/r/a", t0 + 100ms);
  debouncer.touch("/r/b", t0 + 1500ms);  // written again: waits afresh
  EXPECT_THAT(debouncer.take_settled(t0 + 1999ms), IsEmpty());
  EXPECT_THAT(debouncer.take_settled(t0 + 1999ms), IsEmpty());  // and nothing lost by asking
  EXPECT_THAT(debouncer.take_settled(t0 + 2100ms), ElementsAre("/r/a"));
  EXPECT_THAT(debouncer.take_settled(t0 + 3499ms), IsEmpty());
  EXPECT_THAT(debouncer.take_settled(t0 + 3500ms), ElementsAre("/r/b"));
  EXPECT_EQ(debouncer.pending(), 0u);

  Debouncer at_once(0ms);
  at_once.touch("/r/x", t0);
  at_once.touch("/r/y", t0);
  EXPECT_THAT(at_once.take_settled(t0), ElementsAre("/r/x", "/r/y"));
}

// ---- The watcher on real folders ------------------------------------------------------

// Collects the batches the watcher hands over, on its thread; the test waits for them.
class Batches {
 public:
  BatchHandler handler() {
    return [this](const Batch& batch) {
      {
        const std::lock_guard lock(mutex_);
        batches_.push_back(batch);
      }
      changed_.notify_all();
      if (hold_) hold_();
    };
  }
  // Runs on the watcher's thread after each batch is recorded.
  void hold_with(std::function<void()> hold) { hold_ = std::move(hold); }

  // Every changed path handed over so far, relative to `root`.
  std::set<std::string> paths(const fs::path& root) const {
    const std::lock_guard lock(mutex_);
    std::set<std::string> out;
    for (const auto& batch : batches_) {
      if (const auto* changed = std::get_if<ChangedPaths>(&batch)) {
        for (const auto& p : changed->paths) out.insert(p.lexically_relative(root).string());
      }
    }
    return out;
  }
  std::vector<std::string> errors() const {
    const std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& batch : batches_) {
      if (const auto* e = std::get_if<WatchErrors>(&batch)) {
        out.insert(out.end(), e->messages.begin(), e->messages.end());
      }
    }
    return out;
  }
  std::size_t count() const {
    const std::lock_guard lock(mutex_);
    return batches_.size();
  }
  // Waits (up to 5 s) until `done` holds.
  bool wait(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, 10ms);
    }
    return done();
  }
  bool wait_for_path(const fs::path& root, const std::string& rel) {
    return wait([&] { return paths(root).contains(rel); });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Batch> batches_;
  std::function<void()> hold_;
};

void write(const fs::path& path, std::string_view text = "text") {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

constexpr auto QUIET = 200ms;  // several debounce times: long enough to see nothing come

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root() / "a" / "b");
    write(root() / "a" / "b" / "djup.txt");
    write(root() / "rot.txt");
  }
  fs::path root() const { return folder_ / "rot"; }
  std::unique_ptr<Watcher> start(WatchOptions options = fast()) {
    auto watcher = Watcher::start(root(), batches_.handler(), std::move(options));
    EXPECT_TRUE(watcher.has_value()) << (watcher ? "" : watcher.error());
    return watcher ? std::move(*watcher) : nullptr;
  }
  static WatchOptions fast() {
    WatchOptions options;
    options.debounce = 20ms;
    options.tick = 5ms;
    return options;
  }

  testing::TempDir folder_;
  Batches batches_;
};

TEST_F(WatcherTest, ChangesAnywhereBelowTheRootArriveOnceSettled) {
  auto watcher = start();
  ASSERT_TRUE(watcher);
  EXPECT_EQ(watcher->watch_count(), 3u);
  write(root() / "a" / "b" / "djup.txt", "ändrad");
  write(root() / "ny.md");
  fs::remove(root() / "rot.txt");
  fs::rename(root() / "a" / "b" / "djup.txt", root() / "a" / "flyttad.txt");
  ASSERT_TRUE(batches_.wait([&] { return batches_.paths(root()).size() >= 4; }));
  EXPECT_THAT(batches_.paths(root()),
              ::testing::IsSupersetOf({"a/b/djup.txt", "ny.md", "rot.txt", "a/flyttad.txt"}));
  EXPECT_THAT(batches_.errors(), IsEmpty());
}

TEST_F(WatcherTest, ABurstOfFilesArrivesWhole) {
  auto watcher = start();
  for (int i = 0; i < 300; ++i) write(root() / ("fil" + std::to_string(i) + ".txt"));
  ASSERT_TRUE(batches_.wait([&] { return batches_.paths(root()).size() >= 300; }));
  EXPECT_EQ(batches_.paths(root()).size(), 300u);
}

TEST_F(WatcherTest, ReadingListingAndStatingFilesCausesNothing) {
  auto watcher = start();
  for (const auto& entry : fs::recursive_directory_iterator(root())) {
    struct stat st {};
    ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
    if (!entry.is_regular_file()) continue;
    const int fd = ::open(entry.path().c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char buffer[64];
    EXPECT_GT(::read(fd, buffer, sizeof buffer), 0);
    ::close(fd);
  }
  std::this_thread::sleep_for(QUIET);
  EXPECT_EQ(batches_.count(), 0u);
}

TEST_F(WatcherTest, AFolderMadeOrMovedInIsWatchedWithWhatItAlreadyHolds) {
  auto watcher = start();
  // Made elsewhere, so its files exist before any watch on it can.
  const fs::path outside = folder_ / "utanför";
  fs::create_directories(outside / "inre");
  write(outside / "inre" / "gammal.txt");
  fs::rename(outside, root() / "inflyttad");
  // Made in place and filled at once, racing the new watch.
  fs::create_directories(root() / "ny" / "under");
  write(root() / "ny" / "under" / "snabb.txt");
  ASSERT_TRUE(batches_.wait_for_path(root(), "inflyttad/inre/gammal.txt"));
  ASSERT_TRUE(batches_.wait_for_path(root(), "ny/under/snabb.txt"));
  // And later changes inside them are seen through their own watches.
  write(root() / "inflyttad" / "inre" / "senare.txt");
  write(root() / "ny" / "under" / "senare.txt");
  EXPECT_TRUE(batches_.wait_for_path(root(), "inflyttad/inre/senare.txt"));
  EXPECT_TRUE(batches_.wait_for_path(root(), "ny/under/senare.txt"));
  EXPECT_EQ(watcher->watch_count(), 7u);
}

TEST_F(WatcherTest, AFolderMovedOutFallsSilent) {
  auto watcher = start();
  const fs::path away = folder_ / "bortflyttad";
  fs::rename(root() / "a", away);
  ASSERT_TRUE(batches_.wait_for_path(root(), "a"));
  EXPECT_EQ(watcher->watch_count(), 1u);
  const auto before = batches_.count();
  write(away / "b" / "efter.txt");
  write(away / "efter.txt");
  std::this_thread::sleep_for(QUIET);
  EXPECT_EQ(batches_.count(), before);
  EXPECT_THAT(batches_.errors(), IsEmpty());
}

TEST_F(WatcherTest, LinksAreNotFollowed) {
  const fs::path outside = folder_ / "annanstans";
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, root() / "länk");
  auto watcher = start();
  EXPECT_EQ(watcher->watch_count(), 3u);
  write(outside / "fil.txt");
  std::this_thread::sleep_for(QUIET);
  EXPECT_EQ(batches_.count(), 0u);
}

TEST_F(WatcherTest, AnOverflowingQueueIsOneErrorBatchAndEveryFolderIsWatchedAfresh) {
  std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
  std::size_t limit = 0;
  limit_file >> limit;
  if (limit == 0 || limit > 200'000) GTEST_SKIP() << "queue limit " << limit;

  // The handler holds the watcher's thread while the queue fills.
  std::mutex gate;
  std::unique_lock closed(gate);
  std::atomic<bool> first{true};
  batches_.hold_with([&] {
    if (first.exchange(false)) {
      const std::lock_guard wait_for_open(gate);
    }
  });
  auto watcher = start();
  write(root() / "först.txt");
  ASSERT_TRUE(batches_.wait_for_path(root(), "först.txt"));
  // Two files touched in turn: consecutive identical events would be merged.
  const int fds[2] = {::open((root() / "rot.txt").c_str(), O_WRONLY),
                      ::open((root() / "a" / "b" / "djup.txt").c_str(), O_WRONLY)};
  for (std::size_t i = 0; i < limit + 100; ++i) ASSERT_EQ(::futimens(fds[i % 2], nullptr), 0);
  ::close(fds[0]);
  ::close(fds[1]);
  fs::create_directories(root() / "under-flödet");  // its event is lost
  closed.unlock();

  ASSERT_TRUE(batches_.wait([&] { return !batches_.errors().empty(); }));
  EXPECT_THAT(batches_.errors(), ElementsAre(OVERFLOW_TEXT));
  EXPECT_EQ(watcher->watch_count(), 4u);
  write(root() / "under-flödet" / "sedan.txt");
  EXPECT_TRUE(batches_.wait_for_path(root(), "under-flödet/sedan.txt"));
}

TEST_F(WatcherTest, TheRootDeletedOrMovedIsOneErrorBatch) {
  for (const bool move : {false, true}) {
    SCOPED_TRACE(move ? "moved" : "deleted");
    Batches batches;
    auto watcher = Watcher::start(root(), batches.handler(), fast());
    ASSERT_TRUE(watcher);
    if (move) {
      fs::rename(root(), folder_ / "flyttad-rot");
    } else {
      fs::remove_all(root());
    }
    ASSERT_TRUE(batches.wait([&] { return !batches.errors().empty(); }));
    std::this_thread::sleep_for(QUIET);
    EXPECT_THAT(batches.errors(), ElementsAre(ROOT_GONE_TEXT));
    EXPECT_EQ((*watcher)->watch_count(), 0u);
    if (move) {
      // What happens in the moved tree is no longer under the root.
      const auto before = batches.count();
      write(folder_ / "flyttad-rot" / "a" / "b" / "ny.txt");
      std::this_thread::sleep_for(QUIET);
      EXPECT_EQ(batches.count(), before);
      fs::remove_all(folder_ / "flyttad-rot");
    }
    fs::create_directories(root() / "a" / "b");
  }
}

TEST_F(WatcherTest, TheRootMadeAgainIsWatchedAgainWithWhatItHolds) {
  auto watcher = start();
  fs::remove_all(root());
  ASSERT_TRUE(batches_.wait([&] { return !batches_.errors().empty(); }));
  // Restored with content, as from a backup: what it holds counts as changed.
  const fs::path restored = folder_ / "återställd";
  fs::create_directories(restored / "ny");
  write(restored / "ny" / "gammal.txt");
  fs::rename(restored, root());
  ASSERT_TRUE(batches_.wait_for_path(root(), "ny/gammal.txt"));
  EXPECT_THAT(batches_.errors(), ElementsAre(ROOT_GONE_TEXT, ROOT_BACK_TEXT));
  EXPECT_EQ(watcher->watch_count(), 2u);
  write(root() / "ny" / "senare.txt");
  EXPECT_TRUE(batches_.wait_for_path(root(), "ny/senare.txt"));
}

// A folder above the root renamed, or the root replaced by a file, changes nothing under
// the root: its own watch hears nothing. The look at every tick finds the path no longer
// leading to the folder watched, which is the root gone (one error batch, nothing
// watched), and its return is watched again as a root made anew.
TEST_F(WatcherTest, TheRootsPathLeadingNowhereIsTheRootGoneAndItsReturnIsWatched) {
  const fs::path above = folder_ / "ovan";
  const fs::path top = above / "rot";
  const fs::path aside = folder_ / "undan";
  const struct {
    const char* name;
    std::function<void()> away;
    std::function<void()> back;
  } cases[] = {
      {"a folder above it renamed", [&] { fs::rename(above, folder_ / "ovan-flyttad"); },
       [&] { fs::rename(folder_ / "ovan-flyttad", above); }},
      {"the root replaced by a file",
       [&] {
         fs::rename(top, aside);
         write(top);
       },
       [&] {
         fs::remove(top);
         fs::rename(aside, top);
       }},
  };
  fs::create_directories(top / "a");
  write(top / "a" / "fil.txt");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Batches batches;
    auto watcher = Watcher::start(top, batches.handler(), fast());
    ASSERT_TRUE(watcher.has_value()) << watcher.error();
    ASSERT_EQ((*watcher)->watch_count(), 2u);
    c.away();
    ASSERT_TRUE(batches.wait([&] { return !batches.errors().empty(); }));
    std::this_thread::sleep_for(QUIET);
    EXPECT_THAT(batches.errors(), ElementsAre(ROOT_GONE_TEXT));
    EXPECT_EQ((*watcher)->watch_count(), 0u);

    c.back();
    ASSERT_TRUE(batches.wait([&] { return batches.errors().size() == 2; }));
    EXPECT_THAT(batches.errors(), ElementsAre(ROOT_GONE_TEXT, ROOT_BACK_TEXT));
    EXPECT_EQ((*watcher)->watch_count(), 2u);
    write(top / "a" / "senare.txt");
    EXPECT_TRUE(batches.wait_for_path(top, "a/senare.txt"));
  }
}

// A root on a drive that is away when watching starts: its path names nothing, or only a
// file. Asked to, the watcher waits for a folder there, as for a root that went.
TEST_F(WatcherTest, ARootNotThereAtTheStartIsWaitedForWhenAskedTo) {
  for (const bool file : {false, true}) {
    SCOPED_TRACE(file ? "a file in its place" : "nothing there");
    Batches batches;
    fs::remove_all(root());
    if (file) write(root());
    auto options = fast();
    options.wait_for_root = true;
    auto watcher = Watcher::start(root(), batches.handler(), options);
    ASSERT_TRUE(watcher.has_value()) << watcher.error();
    EXPECT_EQ((*watcher)->watch_count(), 0u);

    fs::remove(root());
    fs::create_directories(root() / "ny");
    write(root() / "ny" / "fil.txt");
    ASSERT_TRUE(batches.wait_for_path(root(), "ny/fil.txt"));
    EXPECT_THAT(batches.errors(), ElementsAre(ROOT_BACK_TEXT));
    EXPECT_EQ((*watcher)->watch_count(), 2u);
    write(root() / "ny" / "senare.txt");
    EXPECT_TRUE(batches.wait_for_path(root(), "ny/senare.txt"));
  }
}

// A folder whose listing failed for its drive, named at the start or later, is listed
// again at every tick: once it reads, one error says so (a drive that really fails is
// index_failing_drive_test's). A folder outside the root is passed over.
TEST_F(WatcherTest, AFolderWhoseListingFailedBringsOneErrorOnceItReads) {
  auto options = fast();
  options.unreadable = {root()};
  auto watcher = start(options);
  ASSERT_TRUE(batches_.wait([&] { return batches_.errors().size() == 1; }));
  watcher->await_listings({root() / "a", folder_ / "utanför"});
  ASSERT_TRUE(batches_.wait([&] { return batches_.errors().size() == 2; }));
  std::this_thread::sleep_for(QUIET);
  EXPECT_THAT(batches_.errors(), ElementsAre(LISTING_BACK_TEXT, LISTING_BACK_TEXT));
  EXPECT_EQ(watcher->watch_count(), 3u);
  write(root() / "a" / "b" / "ny.txt");
  EXPECT_TRUE(batches_.wait_for_path(root(), "a/b/ny.txt"));
}

TEST_F(WatcherTest, TheWatchLimitKeepsWhatIsWatchedAndIsLoggedOnce) {
  fs::create_directories(root() / "c" / "d");
  std::vector<std::string> lines;
  auto options = fast();
  options.watch_limit = 2;
  options.log = [&lines](std::string_view line) { lines.emplace_back(line); };
  auto watcher = start(options);
  ASSERT_TRUE(watcher);
  EXPECT_EQ(watcher->watch_count(), 2u);
  EXPECT_THAT(lines, ElementsAre(WATCH_LIMIT_TEXT));
  write(root() / "rot-igen.txt");
  EXPECT_TRUE(batches_.wait_for_path(root(), "rot-igen.txt"));
}

TEST_F(WatcherTest, TheDebounceRunsOnTheInjectedClock) {
  std::atomic<std::int64_t> ms{0};
  auto options = fast();
  options.debounce = 2000ms;
  options.now = [&ms] {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms.load()));
  };
  auto watcher = start(options);
  write(root() / "sparad.txt");
  std::this_thread::sleep_for(50ms);
  ms += 1999;
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(batches_.count(), 0u);
  ms += 1;
  EXPECT_TRUE(batches_.wait_for_path(root(), "sparad.txt"));
}

TEST_F(WatcherTest, DroppingTheWatcherEndsTheBatches) {
  auto watcher = start();
  write(root() / "sist.txt");
  watcher.reset();
  std::this_thread::sleep_for(QUIET);
  EXPECT_EQ(batches_.count(), 0u);
}

TEST(Watcher, TheWatchLimitIsNamedWithItsValue) {
  std::ifstream file("/proc/sys/fs/inotify/max_user_watches");
  long long value = 0;
  std::string expected = "systemets gräns för bevakade mappar är nådd (fs.inotify.max_user_watches";
  if (file >> value) expected += " = " + std::to_string(value);
  EXPECT_EQ(watch_limit_reached_text(), expected + ")");
}

TEST(Watcher, ARootThatIsNotAFolderCannotBeWatched) {
  testing::TempDir folder;
  write(folder / "fil.txt");
  for (const fs::path& root : {folder / "finns-inte", folder / "fil.txt"}) {
    auto watcher = Watcher::start(root, [](const Batch&) {});
    ASSERT_FALSE(watcher.has_value()) << root;
    EXPECT_THAT(watcher.error(), ::testing::HasSubstr(root.string()));
  }
}

}  // namespace
}  // namespace tavro::platform::watch
