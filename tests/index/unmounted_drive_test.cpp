// A root folder on a real drive that is unmounted while it is watched, and mounted
// again. The program enters a mount namespace of its own before anything starts a
// thread (as root, or as the owner of a new user namespace), so its mounts are private
// and end with it; where that is not allowed, the test skips.
//
// The root's drive is a bind mount of a folder, so that, like an unplugged disk, it keeps
// its files while it is away; a drive inside the root is a file system of its own (tmpfs),
// whose unmounting ends its watches as a stick's does.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "core/index/documents.hpp"
#include "core/index/folder_rules.hpp"
#include "core/index/scan.hpp"
#include "core/status/state_snapshot.hpp"
#include "core/watch/watching.hpp"
#include "tests/support/fake_engine.hpp"
#include "tests/support/matchers.hpp"
#include "tests/support/mount_namespace.hpp"
#include "tests/support/recording_app.hpp"
#include "tests/support/scripted_files.hpp"
#include "tests/support/standin_scan.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Succeeds;

class UnmountedDrive : public testing::StandinEmbeddingSuite {
 protected:
  void SetUp() override {
    if (testing::mounts_refused()) GTEST_SKIP() << *testing::mounts_refused();
    ASSERT_TRUE(embedding_server_running());
    engine_->set_embedding_client(embedding_client());
    fs::create_directories(drive_);
    fs::create_directories(root());
    for (int i = 1; i <= 5; ++i) {
      const fs::path file = drive_ / ("anteckning" + std::to_string(i) + ".txt");
      std::ofstream(file) << "Anteckning nummer " << i << " om mötet på torsdag.\n";
      const timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    }
    if (!plug_in()) GTEST_SKIP() << "bind mounts are not allowed: " << std::strerror(errno);
    ASSERT_THAT(set_root_folder(*service_, root()), Succeeds());
  }
  void TearDown() override {
    if (service_) stop_watch(*service_);
    if (plugged_in_) ::umount2(root().c_str(), MNT_DETACH);
  }

  fs::path root() const { return folder_ / "rot"; }
  bool plug_in() {
    plugged_in_ = ::mount(drive_.c_str(), root().c_str(), nullptr, MS_BIND, nullptr) == 0;
    return plugged_in_;
  }
  void unplug() {
    ASSERT_EQ(::umount2(root().c_str(), MNT_DETACH), 0) << std::strerror(errno);
    plugged_in_ = false;
  }
  std::vector<std::string> rows() {
    Store store = testing::open_or_fail(*service_);
    std::vector<std::string> out;
    // Held here: a loop over `.value()` of the temporary would read freed rows.
    const auto listed = list_document_rows(store).value();
    for (const auto& row : listed) {
      out.push_back(row.rel_path + " " + row.status + " " + row.availability);
    }
    return out;
  }
  bool root_available() { return build_state_snapshot(*service_).value().root_available; }
  // Waits (up to 10 s) for `done`.
  static bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  // A scan of the test's own, tried again for up to 20 s while the watch worker's holds
  // the library.
  ServiceResult<void> scan() {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      auto outcome = scan_and_index(*service_, EventSink(app_));
      if (outcome || !std::holds_alternative<ServiceError::Busy>(outcome.error().value) ||
          std::chrono::steady_clock::now() > deadline) {
        return outcome;
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  bool watch_state_is(std::string_view state) {
    return eventually([&] { return service_->watch_status.get().state == state; });
  }
  void watch() {
    WatchSeams seams;
    seams.watcher.debounce = 100ms;
    restart_watch(app_, service_, seams);
  }
  bool new_file_indexed() {
    return std::ranges::count(rows(), "protokoll.txt indexed available") == 1;
  }
  // A file written on the drive while it is mounted.
  void write_on_drive(const std::string& name) {
    std::ofstream(root() / name) << "Nytt protokoll från fredagens möte.\n";
  }
  std::size_t embedded() { return standin().requests_to("/v1/embeddings").size(); }

  // A drive of its own inside the root, "projekt/usb", under an included folder and
  // without a rule of its own. A tmpfs, whose files go with it when it is unmounted:
  // plugging it in writes them back as the stick would bring them, same content and
  // times, so what the library finds back is unchanged.
  fs::path usb() const { return root() / "projekt" / "usb"; }
  bool plug_in_usb() {
    if (::mount("tmpfs", usb().c_str(), "tmpfs", 0, "size=4m") != 0) return false;
    for (int i = 1; i <= 3; ++i) {
      const fs::path file = usb() / ("handbok" + std::to_string(i) + ".txt");
      std::ofstream(file) << "Handbok " << i << ": så byter du filtret i pumpen.\n";
      const timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 0}};
      if (::utimensat(AT_FDCWD, file.c_str(), times, 0) != 0) return false;
    }
    return true;
  }
  void unplug_usb() { ASSERT_EQ(::umount2(usb().c_str(), 0), 0) << std::strerror(errno); }
  // The rows of the drive's documents, each with its status and availability.
  std::vector<std::string> usb_rows() {
    std::vector<std::string> out;
    for (auto& row : rows()) {
      if (row.starts_with("projekt/usb/")) out.push_back(std::move(row));
    }
    return out;
  }
  // Sets up the drive inside the root with its documents indexed; false (the test
  // skipped) where tmpfs cannot be mounted.
  bool index_with_usb() {
    fs::create_directories(usb());
    std::ofstream(root() / "projekt" / "plan.txt") << "Planen för våren.\n";
    if (!plug_in_usb()) return false;
    EXPECT_THAT(include_folder(*service_, "projekt", true), Succeeds());
    EXPECT_THAT(scan(), Succeeds());
    EXPECT_THAT(usb_rows(), ::testing::Each(::testing::EndsWith(" indexed available")));
    EXPECT_EQ(usb_rows().size(), 3u);
    return true;
  }

  testing::TempDir folder_;
  fs::path drive_ = folder_ / "disk";
  bool plugged_in_ = false;
  std::shared_ptr<testing::FakeEngine> engine_ = std::make_shared<testing::FakeEngine>();
  std::shared_ptr<Service> service_ =
      std::make_shared<Service>(folder_ / "library.sqlite", engine_, 0ms);
  std::shared_ptr<testing::RecordingApp> app_ = std::make_shared<testing::RecordingApp>();
};

TEST_F(UnmountedDrive, WatchedRootUnmountedKeepsItsDocumentsAndMountedAgainIsWatchedAgain) {
  ASSERT_THAT(scan(), Succeeds());
  const std::vector<std::string> indexed = rows();
  ASSERT_EQ(indexed.size(), 5u);
  ASSERT_THAT(indexed, ::testing::Each(::testing::EndsWith(" indexed available")));
  const std::size_t embedded_once = embedded();

  watch();
  ASSERT_EQ(service_->watch_status.get().state, "active");

  unplug();
  // The watcher sees the root unmounted, and its mount point as a root made again; the
  // rescans that follow find the empty folder left behind.
  EXPECT_TRUE(watch_state_is("unavailable"));
  EXPECT_EQ(service_->watch_status.get().message, "rotmappen kan inte läsas");
  EXPECT_TRUE(fs::is_empty(root()));
  ASSERT_THAT(scan(), Succeeds());
  EXPECT_THAT(rows(), ::testing::Each(::testing::EndsWith(" indexed unavailable")));
  EXPECT_EQ(rows().size(), 5u);
  EXPECT_FALSE(root_available());

  // Mounted again: watching finds it by itself, with nothing embedded again, and a file
  // written on it afterwards is read without a rescan. The root reads as available once
  // the rescan that finds its documents back has run, not before.
  ASSERT_TRUE(plug_in()) << std::strerror(errno);
  ASSERT_TRUE(watch_state_is("active"));
  EXPECT_TRUE(root_available());
  EXPECT_TRUE(eventually([&] { return rows() == indexed; }));
  EXPECT_EQ(embedded(), embedded_once);
  write_on_drive("protokoll.txt");
  EXPECT_TRUE(eventually([&] { return new_file_indexed(); }));
  EXPECT_EQ(rows().size(), 6u);
  EXPECT_EQ(service_->watch_status.get().state, "active");
}

// The root's drive unplugged while a rescan reads the files touched since they were
// indexed: those not read yet are not gone. All stay listed, the rest queued and
// unavailable with their chunks, and once the drive is back they are found unchanged,
// nothing embedded again.
TEST_F(UnmountedDrive, TheRootsDriveUnpluggedWhileTheQueueIsReadKeepsWhatWaits) {
  ASSERT_THAT(scan(), Succeeds());
  ASSERT_EQ(rows().size(), 5u);
  const std::size_t embedded_once = embedded();
  for (const auto& entry : fs::directory_iterator(drive_)) {
    const timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'100, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, entry.path().c_str(), times, 0), 0);
  }

  testing::ScriptedFiles files;
  int opened = 0;
  files.opening = [&](const fs::path&) {
    if (++opened == 2) unplug();
  };
  JobSeams seams;
  seams.files = &files;
  ASSERT_THAT(scan_and_index(*service_, EventSink(app_), seams), Succeeds());
  EXPECT_EQ(rows().size(), 5u);
  EXPECT_EQ(std::ranges::count_if(
                rows(), [](const std::string& row) { return row.ends_with(" queued unavailable"); }),
            4);

  ASSERT_TRUE(plug_in()) << std::strerror(errno);
  ASSERT_THAT(scan(), Succeeds());
  EXPECT_THAT(rows(), ::testing::Each(::testing::EndsWith(" indexed available")));
  EXPECT_EQ(rows().size(), 5u);
  EXPECT_EQ(embedded(), embedded_once);
}

// A drive of its own inside the root: its folders' watches end when it is unmounted, so
// plugged in again it must be watched again, and a file written on it is read without a
// rescan. (A file system of its own, not a bind mount, whose watches would live on.)
TEST_F(UnmountedDrive, ADriveInsideTheRootMountedAgainIsWatchedAgain) {
  const fs::path usb = root() / "usb";
  fs::create_directories(usb);
  const auto plug_in_usb = [&] {
    return ::mount("tmpfs", usb.c_str(), "tmpfs", 0, "size=1m") == 0;
  };
  if (!plug_in_usb()) GTEST_SKIP() << "tmpfs cannot be mounted: " << std::strerror(errno);
  ASSERT_THAT(include_folder(*service_, "usb", true), Succeeds());
  ASSERT_THAT(scan(), Succeeds());
  watch();
  ASSERT_EQ(service_->watch_status.get().state, "active");

  // Away long enough for the watcher, which reads as events come, to see it go.
  ASSERT_EQ(::umount2(usb.c_str(), 0), 0) << std::strerror(errno);
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(plug_in_usb()) << std::strerror(errno);
  std::ofstream(usb / "protokoll.txt") << "Nytt protokoll från fredagens möte.\n";
  EXPECT_TRUE(eventually([&] {
    return std::ranges::count(rows(), "usb/protokoll.txt indexed available") == 1;
  }));
  EXPECT_EQ(service_->watch_status.get().state, "active");
  stop_watch(*service_);
  ::umount2(usb.c_str(), MNT_DETACH);
}

// Unplugged, a drive inside the root is noticed by the watcher alone, as the root's own
// is: its documents show "unavailable" with no rescan asked for, the rest stay as they
// are, and plugged in again they are available, nothing read again.
TEST_F(UnmountedDrive, ADriveInsideTheRootUnpluggedIsNoticedWithoutARescan) {
  if (!index_with_usb()) GTEST_SKIP() << "tmpfs cannot be mounted: " << std::strerror(errno);
  const std::size_t embedded_once = embedded();
  watch();
  ASSERT_EQ(service_->watch_status.get().state, "active");

  unplug_usb();
  EXPECT_TRUE(eventually([&] {
    const auto away = usb_rows();
    return away.size() == 3 &&
           std::ranges::all_of(away, [](const auto& r) { return r.ends_with(" unavailable"); });
  }));
  EXPECT_EQ(std::ranges::count(rows(), "projekt/plan.txt indexed available"), 1);
  EXPECT_EQ(service_->watch_status.get().state, "active");

  ASSERT_TRUE(plug_in_usb()) << std::strerror(errno);
  EXPECT_TRUE(eventually([&] {
    const auto back = usb_rows();
    return back.size() == 3 && std::ranges::all_of(back, [](const auto& r) {
             return r.ends_with(" indexed available");
           });
  }));
  EXPECT_EQ(embedded(), embedded_once);
  ::umount2(usb().c_str(), MNT_DETACH);
}

// A drive inside the root excluded by the user while it is unplugged: the user's word
// wins, its documents leave at the next scan (a stick gone for good can be let go of),
// and the rest of the library stays as it is.
TEST_F(UnmountedDrive, ADriveInsideTheRootExcludedWhileUnpluggedLeaves) {
  if (!index_with_usb()) GTEST_SKIP() << "tmpfs cannot be mounted: " << std::strerror(errno);
  unplug_usb();
  ASSERT_THAT(scan(), Succeeds());
  ASSERT_EQ(usb_rows().size(), 3u);
  ASSERT_THAT(usb_rows(), ::testing::Each(::testing::EndsWith(" unavailable")));

  {
    Store store = testing::open_or_fail(*service_);
    ASSERT_THAT(
        upsert_folder_rule(store, current_source(store).value(), "projekt/usb", false, true),
        Succeeds());
  }
  ASSERT_THAT(scan(), Succeeds());
  EXPECT_THAT(usb_rows(), ::testing::IsEmpty());
  EXPECT_EQ(std::ranges::count(rows(), "projekt/plan.txt indexed available"), 1);
  EXPECT_TRUE(root_available());
}

// Away while watching starts afresh, a drive inside the root is still watched for: when
// it is plugged in, a file written on it is read without a rescan. Watching starts
// afresh at a restart (the program's start, a folder rule, the root chosen again) and
// when the root's own drive is away and back meanwhile.
TEST_F(UnmountedDrive, ADriveInsideTheRootAwayWhileWatchingStartsAfreshIsWatchedOnceBack) {
  if (!index_with_usb()) GTEST_SKIP() << "tmpfs cannot be mounted: " << std::strerror(errno);
  struct Case {
    const char* name;
    std::function<void()> meanwhile;
  } cases[] = {
      {"watching restarted", [&] { watch(); }},
      {"the root's own drive away and back",
       [&] {
         unplug();
         ASSERT_TRUE(watch_state_is("unavailable"));
         ASSERT_TRUE(plug_in()) << std::strerror(errno);
         ASSERT_TRUE(watch_state_is("active"));
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    watch();
    unplug_usb();
    ASSERT_THAT(scan(), Succeeds());
    ASSERT_THAT(usb_rows(), ::testing::Each(::testing::EndsWith(" unavailable")));
    c.meanwhile();
    ASSERT_EQ(service_->watch_status.get().state, "active");
    // The rescans that a return brings (its changes settle after the debounce) are over
    // before the drive is plugged in: only the drive's own return may bring the next.
    std::this_thread::sleep_for(1s);

    ASSERT_TRUE(plug_in_usb()) << std::strerror(errno);
    const std::string name = "protokoll" + std::to_string(++n) + ".txt";
    std::ofstream(usb() / name) << "Nytt protokoll nummer " << n << " från fredagens möte.\n";
    EXPECT_TRUE(eventually([&] {
      return std::ranges::count(rows(), "projekt/usb/" + name + " indexed available") == 1;
    }));
    EXPECT_THAT(usb_rows(), ::testing::Each(::testing::EndsWith(" indexed available")));
  }
  stop_watch(*service_);
  ::umount2(usb().c_str(), MNT_DETACH);
}

// The user's own actions while the drive is away: the same root chosen again (which
// restarts watching) keeps every document, and the drive's return is still noticed.
TEST_F(UnmountedDrive, TheSameRootChosenWhileItsDriveIsAwayLosesNothingAndIsWatchedAgain) {
  ASSERT_THAT(scan(), Succeeds());
  const std::vector<std::string> indexed = rows();
  const std::size_t embedded_once = embedded();
  watch();
  unplug();
  ASSERT_TRUE(watch_state_is("unavailable"));

  ASSERT_THAT(set_root_folder(*service_, root()), Succeeds());
  watch();  // as choose_root does
  EXPECT_EQ(service_->watch_status.get().state, "unavailable");
  ASSERT_THAT(scan(), Succeeds());  // the page's rescan
  EXPECT_EQ(rows().size(), 5u);
  EXPECT_THAT(rows(), ::testing::Each(::testing::EndsWith(" indexed unavailable")));

  ASSERT_TRUE(plug_in()) << std::strerror(errno);
  ASSERT_TRUE(watch_state_is("active"));
  EXPECT_TRUE(eventually([&] { return rows() == indexed; }));
  write_on_drive("protokoll.txt");
  EXPECT_TRUE(eventually([&] { return new_file_indexed(); }));
  EXPECT_EQ(rows().size(), 6u);
  EXPECT_EQ(embedded(), embedded_once + 1);  // the new file's one request
}

}  // namespace
}  // namespace tavro
