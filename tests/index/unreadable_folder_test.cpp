// A root, or a folder in it, that the user may not read (its rights changed, a share that
// refuses the user): the same fact as a drive that fails. Its documents are kept
// "unavailable" with their chunks and never cited; for the root, every view says it
// cannot be read and watching waits for it; once the rights are back everything is
// available again by itself, nothing embedded again, watching active.
//
// The program gives up root for an ordinary user before its first thread
// (support/ordinary_user_main.cpp): as root no right is checked. Where that is refused
// the tests skip.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/index/folder_rules.hpp"
#include "core/index/scan.hpp"
#include "core/watch/watching.hpp"
#include "tests/support/gated_app.hpp"
#include "tests/support/library.hpp"
#include "tests/support/library_rows.hpp"
#include "tests/support/matchers.hpp"
#include "tests/support/ordinary_user.hpp"
#include "tests/support/recording_app.hpp"
#include "tests/support/root_views.hpp"
#include "tests/support/standin_scan.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace tavro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Succeeds;

constexpr int FILES = 30;
constexpr int IN_FOLDER = 5;
using Counts = std::map<std::string, std::int64_t>;

// The library as the program runs it, watched with the program's own timings, with a
// root of FILES documents and an included folder "mapp" of IN_FOLDER more.
class RightsRefused : public testing::StandinEmbeddingSuite {
 protected:
  void SetUp() override {
    if (testing::ordinary_user_refused()) GTEST_SKIP() << *testing::ordinary_user_refused();
    ASSERT_TRUE(embedding_server_running());
    library_.engine->set_embedding_client(embedding_client());
    fs::create_directories(folder() / "mapp");
    for (int i = 0; i < FILES; ++i) {
      std::ofstream(root() / ("dok" + std::to_string(100 + i) + ".txt"))
          << "Protokoll " << i << " om ordet rotord" << 100 + i << " och mötet.\n";
    }
    for (int i = 0; i < IN_FOLDER; ++i) {
      std::ofstream(folder() / ("not" + std::to_string(i) + ".txt"))
          << "Mappens anteckning " << i << " om ordet mappord" << 100 + i << ".\n";
    }
    ASSERT_THAT(set_root_folder(*service_, root()), Succeeds());
    ASSERT_THAT(include_folder(*service_, "mapp", true), Succeeds());
    ASSERT_THAT(scan_and_index(*service_, EventSink(app_)), Succeeds());
    ASSERT_EQ(by_status(), (Counts{{"indexed available", FILES + IN_FOLDER}}));
    requests_ = embedded();
  }
  void TearDown() override {
    // The folders are the test's own: with their rights back they can be removed.
    ::chmod(root().c_str(), 0755);
    ::chmod(folder().c_str(), 0755);
    stop_watch(*service_);
    EXPECT_TRUE(testing::wait_until([this] { return workers_ended_ == workers_started_; },
                                    "every watch worker ends"));
  }

  fs::path root() const { return temp_ / "rot"; }
  fs::path folder() const { return root() / "mapp"; }

  // Watching starts, as at the program's start or after a folder rule.
  void restart() {
    WatchSeams seams;
    seams.worker.ended = [this] { ++workers_ended_; };
    restart_watch(app_, service_, seams);
    if (service_->watcher.get() != nullptr) ++workers_started_;
  }
  // The user's rescan.
  void rescan() { ASSERT_THAT(scan_and_index(*service_, EventSink(app_)), Succeeds()); }

  Counts by_status() { return testing::documents_by_status(*service_); }
  std::size_t embedded() { return standin().requests_to("/v1/embeddings").size(); }
  std::vector<std::string> found_by(const std::string& word) {
    return testing::found_by(*service_, word);
  }
  bool watch_state_becomes(std::string_view state) {
    return testing::wait_until([&] { return service_->watch_status.get().state == state; },
                               "the watch state " + std::string(state));
  }

  // Waits, with no rescan asked for, until every document is away and watching says the
  // root cannot be read; prints how long that took from `since`, with `what`, then checks
  // that every view says so and nothing of the root is found.
  void expect_away_in_every_view(std::chrono::steady_clock::time_point since,
                                 const std::string& what) {
    ASSERT_TRUE(testing::wait_until(
        [this] {
          return by_status() == Counts{{"indexed unavailable", FILES + IN_FOLDER}} &&
                 service_->watch_status.get().state == "unavailable";
        },
        "every document away and watching unavailable"));
    std::printf("figures: %s: every view away after %lld ms\n", what.c_str(),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - since)
                                           .count()));
    const testing::RootViews away = testing::read_root_views(*service_);
    EXPECT_FALSE(away.root_available);
    EXPECT_TRUE(away.health_away);
    EXPECT_EQ(away.watch_message, "rotmappen kan inte läsas");
    EXPECT_EQ(away.status_watch_state, "unavailable");
    EXPECT_THAT(found_by("rotord100"), ::testing::IsEmpty());
  }

  // Waits for every document to be available again with no rescan asked for and prints
  // how long that took, with `what`; then checks that watching is active again, every view
  // says the root reads, its documents are found and nothing was embedded again.
  void expect_back_in_every_view(const std::string& what) {
    const auto took = back_by_itself(/*root_was_away=*/true);
    std::printf("figures: %s: every document available %lld ms after\n", what.c_str(),
                static_cast<long long>(took.count()));
    ASSERT_TRUE(watch_state_becomes("active"));
    const testing::RootViews back = testing::read_root_views(*service_);
    EXPECT_TRUE(back.root_available);
    EXPECT_FALSE(back.health_away);
    EXPECT_EQ(back.status_watch_state, "active");
    EXPECT_THAT(found_by("rotord100"), ::testing::ElementsAre("dok100.txt"));
    EXPECT_EQ(embedded(), requests_);
  }

  // The folder holding the root taken away and given back: renamed, or refused to the
  // user. Nothing under the root changes, so the root's own watch hears nothing.
  struct ParentAway {
    const char* name;
    std::function<void()> away;
    std::function<void()> back;
  };
  std::vector<ParentAway> parent_away_cases() const {
    const fs::path parent = temp_.path();
    const fs::path moved = parent.string() + "-borta";
    return {
        {"its parent renamed away and back", [=] { fs::rename(parent, moved); },
         [=] { fs::rename(moved, parent); }},
        {"its parent made unreadable and given back",
         [=] { ASSERT_EQ(::chmod(parent.c_str(), 0), 0); },
         [=] { ASSERT_EQ(::chmod(parent.c_str(), 0755), 0); }},
    };
  }

  // Waits for every document to be available again with no rescan asked for; gives how
  // long that took (testing::wait_back_by_itself).
  std::chrono::milliseconds back_by_itself(bool root_was_away) {
    return testing::wait_back_by_itself(*service_, {{"indexed available", FILES + IN_FOLDER}},
                                        root_was_away);
  }

  testing::TempDir temp_;
  testing::TestLibrary library_{0ms};
  std::shared_ptr<Service> service_ =
      std::make_shared<Service>(library_.service.db_path, library_.engine, 0ms);
  std::shared_ptr<testing::RecordingApp> app_ = std::make_shared<testing::RecordingApp>();
  std::size_t requests_ = 0;
  int workers_started_ = 0;
  std::atomic<int> workers_ended_{0};
};

// The root the user may not read, found by the user's rescan while watched or as the
// program starts: its documents, the state snapshot, the status and watching all say it
// cannot be read, nothing of it is cited; once its rights are back it is back by itself.
TEST_F(RightsRefused, ARootTheUserMayNotReadIsAwayInEveryViewAndBackByItself) {
  const struct {
    const char* name;
    std::function<void()> refuse;
  } cases[] = {
      {"found by the user's rescan",
       [this] {
         restart();
         ASSERT_TRUE(watch_state_becomes("active"));
         ASSERT_EQ(::chmod(root().c_str(), 0), 0);
         rescan();
       }},
      {"as the program starts",
       [this] {
         ASSERT_EQ(::chmod(root().c_str(), 0), 0);
         restart();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.refuse();
    ASSERT_TRUE(testing::wait_until(
        [this] {
          return by_status() == Counts{{"indexed unavailable", FILES + IN_FOLDER}};
        },
        "every document unavailable"));
    ASSERT_TRUE(watch_state_becomes("unavailable"));
    const testing::RootViews away = testing::read_root_views(*service_);
    EXPECT_FALSE(away.root_available);
    EXPECT_EQ(away.watch_message, "rotmappen kan inte läsas");
    EXPECT_TRUE(away.health_away);
    EXPECT_EQ(away.status_watch_state, "unavailable");
    EXPECT_THAT(found_by("rotord100"), ::testing::IsEmpty());
    EXPECT_NE(service_->watcher.get(), nullptr) << "watching waits for the root";

    ASSERT_EQ(::chmod(root().c_str(), 0755), 0);
    expect_back_in_every_view(std::string("the root refused ") + c.name +
                              ", its rights given back");
  }
}

// The watched root's rights taken with nothing else happening: the watcher's word on the
// root's own change has the root looked at, and within seconds its documents and every
// view say it cannot be read; with its rights back it is back by itself.
TEST_F(RightsRefused, TheWatchedRootsRightsTakenAndGivenBackAreSeenByThemselves) {
  restart();
  ASSERT_TRUE(watch_state_becomes("active"));
  const auto taken = std::chrono::steady_clock::now();
  ASSERT_EQ(::chmod(root().c_str(), 0), 0);
  // Only the rows and the watch state are read meanwhile: a state snapshot looks at the
  // root itself, which would tell watching before its own watcher does.
  expect_away_in_every_view(taken, "the watched root's rights taken");

  ASSERT_EQ(::chmod(root().c_str(), 0755), 0);
  const auto took = back_by_itself(/*root_was_away=*/true);
  std::printf(
      "figures: the watched root's rights given back: every document available %lld ms "
      "after\n",
      static_cast<long long>(took.count()));
  ASSERT_TRUE(watch_state_becomes("active"));
  EXPECT_THAT(found_by("rotord100"), ::testing::ElementsAre("dok100.txt"));
  EXPECT_EQ(embedded(), requests_);
}

// The watched root's parent renamed away, or refused to the user, and given back: nothing
// under the root changes, so the root's own watch hears nothing. With nobody asking, the
// watcher's look at the root's path finds it leading nowhere; or the page's look at the
// state finds the root away first. Within seconds its documents and every view say so;
// once the parent is back, every document, the state, the status and watching are back
// by themselves, nothing embedded again.
TEST_F(RightsRefused, TheRootsParentAwayAndBackIsSeenInEveryViewByItself) {
  const std::vector<ParentAway> cases = parent_away_cases();
  restart();
  ASSERT_TRUE(watch_state_becomes("active"));
  for (const bool page_looks : {false, true}) {
    for (const auto& c : cases) {
      const std::string what = std::string(c.name) +
                               (page_looks ? ", the page looking" : ", nobody asking");
      SCOPED_TRACE(what);
      c.away();
      const auto went = std::chrono::steady_clock::now();
      // Only the rows and the watch state are read until every view is away, unless the
      // page's look at the state is to be the first to see it.
      if (page_looks) {
        EXPECT_FALSE(testing::read_root_views(*service_).root_available);
      }
      expect_away_in_every_view(went, "the root away as " + what);

      c.back();
      expect_back_in_every_view("the root back after " + what);
    }
  }
}

// A first indexing whose root goes away midway (the folder above it renamed, or refused to
// the user) and comes back a second later, as an undo in a file manager or a sync tool
// would: the pass finds the root away while it reads the queue, records it with every
// row, tells watching, and owes a pass, so once the root is back the rest of the
// documents are indexed within seconds with nobody asking.
TEST_F(RightsRefused, TheRootAwayAndBackDuringAFirstIndexingHasTheRestIndexedByItself) {
  constexpr int NEW_FILES = 200;
  const std::vector<ParentAway> cases = parent_away_cases();
  int total = FILES + IN_FOLDER;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    // Written while nothing watches, so that the user's rescan is the only pass.
    stop_watch(*service_);
    const std::string prefix = "ny" + std::to_string(i) + "_";
    for (int k = 0; k < NEW_FILES; ++k) {
      std::ofstream(root() / (prefix + std::to_string(1000 + k) + ".txt"))
          << "Ny rapport " << k << " om ordet nyord" << i << "x" << 1000 + k << ".\n";
    }
    total += NEW_FILES;
    restart();
    ASSERT_TRUE(watch_state_becomes("active"));

    auto gated = std::make_shared<testing::GatedApp>(prefix + "1100.txt");
    std::thread rescan([this, gated] {
      EXPECT_THAT(scan_and_index(*service_, EventSink(gated)), Succeeds());
    });
    ASSERT_TRUE(gated->wait_until_reached());
    c.away();
    gated->open();
    rescan.join();
    EXPECT_GT(by_status()["queued unavailable"], 0) << "the rest waits for the root";
    EXPECT_EQ(by_status()["indexed available"] + by_status()["queued available"], 0);
    std::this_thread::sleep_for(1s);

    c.back();
    const auto back = std::chrono::steady_clock::now();
    ASSERT_TRUE(testing::wait_until(
        [&] { return by_status() == Counts{{"indexed available", total}}; },
        "every document indexed and available"));
    std::printf("figures: a first indexing, the root away as %s: the rest indexed %lld ms after "
                "its return\n",
                c.name,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - back)
                                           .count()));
    ASSERT_TRUE(watch_state_becomes("active"));
    EXPECT_THAT(found_by("nyord" + std::to_string(i) + "x1199"),
                ::testing::ElementsAre(prefix + "1199.txt"));
  }
}

// A file the user may not read is an error with its text and out of search; changed
// while refused it stays so; once it may be read the next rescan reads it, or the watcher's
// word on its rights does, with nothing embedded again where its text is unchanged.
TEST_F(RightsRefused, AFileRefusedIsReadOnceItMayBe) {
  const fs::path file = root() / "dok100.txt";
  const std::string refused = "kunde inte läsa filen: åtkomst nekas (felkod 13)";
  const auto status_of = [this](std::string_view rel) {
    const auto row = testing::LibraryRows(*service_).document(rel);
    return row ? row->status + " " + row->error : std::string("none");
  };
  const auto touch = [&file](std::int64_t seconds) {
    const timespec times[2] = {{0, UTIME_OMIT}, {seconds, 0}};
    return ::utimensat(AT_FDCWD, file.c_str(), times, 0) == 0;
  };
  struct Case {
    const char* name;
    std::string text;  // written while refused; empty: the text stays as it was
    bool watched;      // given back while watched, no rescan asked for
  } cases[] = {
      {"the same text, found by a rescan", "", false},
      {"a new text while refused, found by a rescan", "Nytt protokoll om ordet nyord1.\n", false},
      {"a new text while refused, found by watching", "Nytt protokoll om ordet nyord2.\n", true},
  };
  std::int64_t seconds = 1'700'000'000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.text.empty()) std::ofstream(file, std::ios::trunc) << c.text;
    ASSERT_TRUE(touch(++seconds));
    ASSERT_EQ(::chmod(file.c_str(), 0), 0);
    rescan();
    EXPECT_EQ(status_of("dok100.txt"), "error " + refused);
    EXPECT_THAT(found_by("rotord100"), ::testing::IsEmpty());
    rescan();  // still refused: nothing changes
    EXPECT_EQ(status_of("dok100.txt"), "error " + refused);

    const std::size_t before = embedded();
    if (c.watched) {
      restart();
      ASSERT_TRUE(watch_state_becomes("active"));
    }
    const auto allowed = std::chrono::steady_clock::now();
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    if (c.watched) {
      ASSERT_TRUE(testing::wait_until([&] { return status_of("dok100.txt") == "indexed "; },
                                      "the file read once it may be"));
      std::printf("figures: a file refused, then allowed while watched: indexed %lld ms after\n",
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now() - allowed)
                                             .count()));
      stop_watch(*service_);
    } else {
      rescan();
      EXPECT_EQ(status_of("dok100.txt"), "indexed ");
    }
    const std::string word = c.text.empty() ? "rotord100" : c.text.substr(24, 6);
    EXPECT_THAT(found_by(word), ::testing::ElementsAre("dok100.txt"));
    EXPECT_EQ(embedded() > before, !c.text.empty()) << "embedded only for a new text";
  }
}

// A folder in the root the user may not read: only its documents are away, kept with
// their chunks and not cited; the root and watching stay as they are, and once its
// rights are back its documents are back by themselves.
TEST_F(RightsRefused, AFolderTheUserMayNotReadKeepsItsDocumentsAwayUntilItReads) {
  restart();
  ASSERT_TRUE(watch_state_becomes("active"));
  const auto chunks = testing::LibraryRows(*service_).count("SELECT COUNT(*) FROM chunks");

  ASSERT_EQ(::chmod(folder().c_str(), 0), 0);
  rescan();
  ASSERT_TRUE(testing::wait_until(
      [this] {
        return by_status() ==
               Counts{{"indexed available", FILES}, {"indexed unavailable", IN_FOLDER}};
      },
      "the folder's documents unavailable"));
  const testing::RootViews away = testing::read_root_views(*service_);
  EXPECT_TRUE(away.root_available);
  EXPECT_FALSE(away.health_away);
  EXPECT_EQ(away.watch_state, "active");
  EXPECT_THAT(found_by("mappord100"), ::testing::IsEmpty());
  EXPECT_THAT(found_by("rotord100"), ::testing::ElementsAre("dok100.txt"));
  EXPECT_EQ(testing::LibraryRows(*service_).count("SELECT COUNT(*) FROM chunks"), chunks);

  ASSERT_EQ(::chmod(folder().c_str(), 0755), 0);
  const auto took = back_by_itself(/*root_was_away=*/false);
  std::printf(
      "figures: a folder refused: every document available %lld ms after its rights "
      "were back\n",
      static_cast<long long>(took.count()));
  EXPECT_EQ(service_->watch_status.get().state, "active");
  EXPECT_THAT(found_by("mappord100"), ::testing::ElementsAre("mapp/not0.txt"));
  EXPECT_EQ(embedded(), requests_);
}

}  // namespace
}  // namespace tavro
