// Folder watching in the core: the filter and the network test on tables, the signal
// channel and the handler alone, the worker on injected waits, and restart_watch over
// real folders with an injected debounce clock and a job that only counts its runs.
#include "core/watch/watching.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>

#include "core/index/folder_rules.hpp"
#include "core/store/settings.hpp"
#include "tests/support/fake_engine.hpp"
#include "tests/support/library.hpp"
#include "tests/support/matchers.hpp"
#include "tests/support/recording_app.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace tavro {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::Each;
using ::testing::ElementsAre;
using testing::Succeeds;
namespace fs = std::filesystem;

// ---- The filter and the network test ----------------------------------------------------

TEST(WatchFilter, WhichChangesMatter) {
  const std::vector<FolderRule> rules{{"Projekt", true, true}, {"Projekt/Gammalt", false, true}};
  const std::vector<std::string> exclusions{"Arkiv"};
  struct Case {
    const char* path;
    bool relevant;
  } cases[] = {
      {"rapport.docx", true},               // a file in the root
      {"Projekt/plan.PDF", true},           // extension in any case
      {"Projekt/bild.msg", true},           // listed as unsupported still counts
      {"Projekt/Gammalt/plan.pdf", false},  // a folder the rules leave out
      {"Övrigt/plan.pdf", false},           // not included by any rule
      {"Projekt/~$rapport.docx", false},    // an editor's lock file
      {"Projekt/spara.tmp", false},
      {"Projekt/program.exe", false},  // not in the media-type table
      {".git/anteckning.txt", false},  // inside a skipped folder
      {"node_modules/x/readme.md", false},
      {"Projekt/Arkiv/brev.txt", false},   // inside an excluded folder
      {"Övrigt/Ny mapp", true},            // a folder anywhere, rules or not
      {"Projekt/Gammalt/Makefile", true},  // no extension: taken for a folder
      {"Övrigt/node_modules", false},      // a folder that is itself skipped
      {"Övrigt/Arkiv", false},
      {"Övrigt/.cache", false},
      {"", false},  // the root itself
      {"/", false},
      {"//rapport.docx/", true},  // empty parts are dropped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_relevant_path(c.path, rules, exclusions), c.relevant);
    EXPECT_EQ((WatchFilter{rules, exclusions})(c.path), c.relevant);
  }
}

TEST(WatchFilter, NetworkOrCloudFolderByName) {
  struct Case {
    const char* path;
    bool network;
  } cases[] = {
      {"\\\\server\\dela\\Dokument", true},
      {"C:\\Users\\anna\\OneDrive - Företag\\Dokument", true},
      {"/home/anna/onedrive/Dokument", true},
      {"/home/anna/Google Drive/x", true},
      {"/home/anna/GoogleDrive", true},
      {"/home/anna/DROPBOX/x", true},
      {"/home/anna/iCloud Drive/x", true},
      {"/home/anna/Mitt iCloud-arkiv", true},
      {"/home/anna/Dropbox (Privat)/x", false},
      {"/home/anna/Dokument", false},
      {"/home/anna/googledrive2", false},
      {"/server/dela", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_network_or_cloud_path(c.path), c.network);
  }
}

// ---- The channel and the handler ------------------------------------------------------

TEST(SignalChannel, ASignalQueuedBeforeClosingIsStillTaken) {
  auto [sender, receiver] = make_signal_channel();
  EXPECT_EQ(receiver.wait_for(0ms), Received::TimedOut);
  EXPECT_TRUE(sender.send());
  EXPECT_TRUE(sender.send());
  EXPECT_TRUE(sender.send());
  EXPECT_EQ(receiver.wait_for(0ms), Received::Signal);
  EXPECT_EQ(receiver.drain(), 2u);
  EXPECT_TRUE(sender.send());
  { const SignalSender gone = std::move(sender); }
  EXPECT_EQ(receiver.wait_for(1h), Received::Signal);
  EXPECT_EQ(receiver.wait_for(1h), Received::Closed);

  auto [lonely, dropped] = make_signal_channel();
  { const SignalReceiver gone = std::move(dropped); }
  EXPECT_FALSE(lonely.send());
}

// The bell asks for a look: taken after the signals, once however often it rang, and
// covered by a drain; a bell that outlives the receiver rings nothing.
TEST(SignalChannel, TheBellIsALookTakenAfterTheSignals) {
  auto [sender, receiver] = make_signal_channel();
  const SignalBell bell = receiver.bell();
  bell.ring();
  bell.ring();
  EXPECT_TRUE(sender.send());
  EXPECT_EQ(receiver.wait_for(0ms), Received::Signal);
  EXPECT_EQ(receiver.wait_for(0ms), Received::Look);
  EXPECT_EQ(receiver.wait_for(0ms), Received::TimedOut);
  bell.ring();
  EXPECT_EQ(receiver.drain(), 0u);
  EXPECT_EQ(receiver.wait_for(0ms), Received::TimedOut);
  { const SignalReceiver gone = std::move(receiver); }
  bell.ring();  // nothing to ring
}

TEST(WatchHandler, ABatchSendsAtMostOneSignal) {
  using platform::watch::ChangedPaths;
  using platform::watch::WatchErrors;
  const fs::path root = "/hem/anna/rot";
  const auto signals = [&root](const platform::watch::Batch& batch) {
    auto [sender, receiver] = make_signal_channel();
    const WatchHandler handler{std::move(sender), root, WatchFilter{}};
    on_watch_events(handler, batch);
    return receiver.drain();
  };
  EXPECT_EQ(signals(WatchErrors{{"fel", "fel igen"}}), 1u);
  EXPECT_EQ(signals(ChangedPaths{{root / "a.txt", root / "b.txt", root / "c"}}), 1u);
  EXPECT_EQ(signals(ChangedPaths{{root, root / "~$a.docx", "/hem/anna/annan/a.txt",
                                  "/hem/anna/rot2/a.txt", root / "program.exe"}}),
            0u);
  EXPECT_EQ(signals(ChangedPaths{{root / "r\xe4kning.txt"}}), 1u);  // not UTF-8: lossy
  EXPECT_EQ(signals(ChangedPaths{}), 0u);
}

// The root's own change (its rights, owner or times) asks the worker to look at the
// root, no rescan; a change that matters in the same batch is a signal, as ever.
TEST(WatchHandler, TheRootsOwnChangeAsksForALook) {
  using platform::watch::ChangedPaths;
  const fs::path root = "/hem/anna/rot";
  const auto received = [&root](const platform::watch::Batch& batch) {
    auto [sender, receiver] = make_signal_channel();
    const WatchHandler handler{std::move(sender), root, WatchFilter{}};
    on_watch_events(handler, batch);
    return receiver.wait_for(0ms);
  };
  EXPECT_EQ(received(ChangedPaths{{root}}), Received::Look);
  EXPECT_EQ(received(ChangedPaths{{root, root / "a.txt"}}), Received::Signal);
  EXPECT_EQ(received(ChangedPaths{{root / "~$a.docx", "/hem/anna"}}), Received::TimedOut);
}

// ---- The worker on injected waits ---------------------------------------------------------

// Counts what a worker does; every member may be touched from the worker's thread.
struct WorkerLog {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::chrono::milliseconds> waits;
  std::vector<std::chrono::milliseconds> sleeps;
  int scans = 0;
  int ended = 0;

  template <class F>
  void update(F&& f) {
    {
      const std::lock_guard lock(mutex);
      f();
    }
    changed.notify_all();
  }
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, done);
  }
  int scan_count() {
    const std::lock_guard lock(mutex);
    return scans;
  }
};

struct ScanFinishedTexts {
  std::shared_ptr<testing::RecordingApp> app = std::make_shared<testing::RecordingApp>();
  std::vector<json> of(std::string_view type) const {
    std::vector<json> out;
    for (const auto& text : app->payloads()) {
      auto event = json::parse(text);
      if (event["type"] == type) out.push_back(event);
    }
    return out;
  }
};

class WorkerTest : public ::testing::Test {
 protected:
  WorkerSeams seams(std::function<ServiceResult<void>()> scan) {
    return {
        .wait =
            [this](SignalReceiver& receiver, std::chrono::milliseconds timeout) {
              std::size_t waits = 0;
              log_.update([&] {
                log_.waits.push_back(timeout);
                waits = log_.waits.size();
              });
              // The first two intervals pass at once on the injected clock.
              if (waits <= 2) return Received::TimedOut;
              return receiver.wait_for(5s);
            },
        .sleep =
            [this](std::chrono::milliseconds d) { log_.update([&] { log_.sleeps.push_back(d); }); },
        .scan =
            [this, scan](Service&, const EventSink&) {
              log_.update([&] { ++log_.scans; });
              return scan();
            },
        .ended = [this] { log_.update([&] { ++log_.ended; }); },
    };
  }
  // Runs a worker until its channel closes; `during` runs with the sender open, which
  // `sender_out` shows from the start.
  void run_worker(WorkerSeams worker_seams, std::chrono::milliseconds interval,
                  const std::function<void(SignalSender&)>& during,
                  SignalSender** sender_out = nullptr) {
    auto [sender, receiver] = make_signal_channel();
    if (sender_out != nullptr) *sender_out = &sender;
    std::thread thread(watch_worker, WatchWorker{.receiver = std::move(receiver),
                                                 .rescan_interval = interval,
                                                 .service = service_,
                                                 .sink = EventSink(events_.app),
                                                 .root = root_.path(),
                                                 .watcher = {},
                                                 .seams = std::move(worker_seams)});
    during(sender);
    { const SignalSender closing = std::move(sender); }
    thread.join();
  }

  testing::TempDir root_;
  std::shared_ptr<Service> service_ =
      std::make_shared<Service>(root_ / "library.sqlite", std::make_shared<testing::FakeEngine>());
  ScanFinishedTexts events_;
  WorkerLog log_;
};

TEST_F(WorkerTest, RescansEveryIntervalAndAfterSignalsNeverAtStart) {
  SignalSender* burst = nullptr;
  int scans = 0;
  run_worker(
      seams([&]() -> ServiceResult<void> {
        // A burst while the second scan runs: all of it waits for one rescan.
        if (++scans == 2) {
          for (int i = 0; i < 3; ++i) burst->send();
        }
        return {};
      }),
      120s,
      [&](SignalSender&) {
        ASSERT_TRUE(log_.wait_until([this] { return log_.waits.size() >= 4; }, 20s));
      },
      &burst);
  EXPECT_THAT(log_.waits, Each(std::chrono::milliseconds(120s)));
  EXPECT_EQ(log_.scans, 3);  // one per interval that passed, one for the burst
  EXPECT_EQ(log_.ended, 1);
  EXPECT_EQ(events_.of("scan_finished"),
            std::vector<json>(3, json::parse(R"({"type":"scan_finished","error":null})")));
}

TEST_F(WorkerTest, ABusyServiceIsTriedAHundredAndTwentyTimesHalfASecondApart) {
  int calls = 0;
  run_worker(seams([&calls]() -> ServiceResult<void> {
               // The first run never gets in; the second does on its fourth attempt.
               ++calls;
               if (calls < 124) return std::unexpected(ServiceError::Busy{});
               return {};
             }),
             600s, [this](SignalSender&) {
               ASSERT_TRUE(log_.wait_until([this] { return log_.waits.size() == 3; }));
             });
  EXPECT_EQ(log_.scans, 124);
  ASSERT_EQ(log_.sleeps.size(), 123u);  // after every busy attempt, the last one included
  EXPECT_THAT(log_.sleeps, Each(BUSY_RETRY_WAIT));
  EXPECT_THAT(log_.waits, Each(std::chrono::milliseconds(600s)));
  EXPECT_EQ(
      events_.of("scan_finished"),
      (std::vector<json>{
          json::parse(R"({"type":"scan_finished","error":"en likadan operation pågår redan"})"),
          json::parse(R"({"type":"scan_finished","error":null})")}));
}

TEST_F(WorkerTest, ADatabaseLockedByAnotherWriterIsTriedAgainLikeABusyService) {
  int calls = 0;
  run_worker(seams([&calls]() -> ServiceResult<void> {
               if (++calls < 3) return std::unexpected(DbError::Sqlite{5, "database is locked"});
               return {};
             }),
             600s, [this](SignalSender&) {
               ASSERT_TRUE(log_.wait_until([this] { return log_.waits.size() == 3; }));
             });
  EXPECT_EQ(log_.scans, 4);  // the first run gets in on its third attempt
  EXPECT_THAT(log_.sleeps, ElementsAre(BUSY_RETRY_WAIT, BUSY_RETRY_WAIT));
  EXPECT_EQ(events_.of("scan_finished"),
            std::vector<json>(2, json::parse(R"({"type":"scan_finished","error":null})")));
}

TEST_F(WorkerTest, AFailedScanIsReportedAndTheWorkerGoesOn) {
  run_worker(seams([]() -> ServiceResult<void> { return std::unexpected(ServiceError::NoRoot{}); }),
             600s, [this](SignalSender&) {
               ASSERT_TRUE(log_.wait_until([this] { return log_.waits.size() == 3; }));
             });
  EXPECT_EQ(log_.scans, 2);
  EXPECT_EQ(events_.of("scan_finished").at(1)["error"], "ingen rotmapp är vald");
}

// A pass cut short by a shortage of this process, returned or thrown (a thread or memory
// it could not have), ends no worker: it is reported, and caught up CATCH_UP_INTERVAL
// later once the program can work again, without a signal and before the next interval.
TEST_F(WorkerTest, APassCutShortByAShortageIsCaughtUpOnceTheProgramCanWork) {
  const struct {
    const char* name;
    std::function<ServiceResult<void>()> cut_short;
    int code;
  } cases[] = {
      {"returned", [] { return std::unexpected(LibraryError(LibraryError::Shortage{EMFILE})); },
       EMFILE},
      {"a thread that could not be made",
       []() -> ServiceResult<void> {
         throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
       },
       EAGAIN},
      {"memory", []() -> ServiceResult<void> { throw std::bad_alloc(); }, ENOMEM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.update([this] {
      log_.waits.clear();
      log_.scans = 0;
      log_.ended = 0;
    });
    events_.app = std::make_shared<testing::RecordingApp>();
    int scans = 0;
    run_worker(seams([&]() -> ServiceResult<void> {
                 if (++scans == 1) return c.cut_short();
                 return {};
               }),
               600s, [this](SignalSender&) {
                 ASSERT_TRUE(log_.wait_until([this] { return log_.waits.size() == 3; }));
               });
    EXPECT_EQ(log_.scans, 2);
    EXPECT_THAT(log_.waits, ElementsAre(std::chrono::milliseconds(600s),
                                        std::chrono::milliseconds(CATCH_UP_INTERVAL),
                                        std::chrono::milliseconds(600s)));
    EXPECT_EQ(events_.of("scan_finished"),
              (std::vector<json>{json{{"type", "scan_finished"},
                                      {"error", LibraryError(LibraryError::Shortage{c.code}).text()}},
                                 json::parse(R"({"type":"scan_finished","error":null})")}));
    EXPECT_FALSE(service_->pass_owed.load());
  }
}

// A shortage that lasts: each pass owed that ends short again doubles the wait before the
// next, up to CATCH_UP_MAX_INTERVAL, so a minute of it costs a few passes, not thirty;
// the first pass once it has passed catches up and the waits start over.
TEST_F(WorkerTest, AShortageThatLastsTriesPassesAtTheBackOffsPace) {
  constexpr int SHORT_PASSES = 7;
  int scans = 0;
  WorkerSeams worker_seams = seams([&]() -> ServiceResult<void> {
    if (++scans <= SHORT_PASSES) return std::unexpected(LibraryError(LibraryError::Shortage{EMFILE}));
    return {};
  });
  // Every wait runs to its end on the injected clock until the pass has caught up.
  worker_seams.wait = [this](SignalReceiver& receiver, std::chrono::milliseconds timeout) {
    std::size_t waits = 0;
    log_.update([&] {
      log_.waits.push_back(timeout);
      waits = log_.waits.size();
    });
    if (waits <= SHORT_PASSES + 1) return Received::TimedOut;
    return receiver.wait_for(5s);
  };
  run_worker(std::move(worker_seams), 600s, [this](SignalSender&) {
    ASSERT_TRUE(log_.wait_until([this] { return log_.waits.size() == SHORT_PASSES + 2; }));
  });
  using ms = std::chrono::milliseconds;
  EXPECT_THAT(log_.waits, ElementsAre(ms(600s), ms(2s), ms(4s), ms(8s), ms(16s), ms(32s),
                                      ms(CATCH_UP_MAX_INTERVAL), ms(CATCH_UP_MAX_INTERVAL),
                                      ms(600s)));
  EXPECT_EQ(log_.scans, SHORT_PASSES + 1);
  EXPECT_FALSE(service_->pass_owed.load());
}

// Changes while a shortage lasts (a folder written to all the while) bring no pass of
// their own during the back-off: the pass owed comes at its time and reads them.
TEST_F(WorkerTest, ChangesDuringTheBackOffWaitForThePassOwed) {
  int scans = 0;
  SignalSender* sender = nullptr;
  WorkerSeams worker_seams = seams([&]() -> ServiceResult<void> {
    if (++scans <= 2) return std::unexpected(LibraryError(LibraryError::Shortage{EMFILE}));
    return {};
  });
  // The periodic pass and the first catch-up end short; then a change arrives at once,
  // and the wait after it runs to its end.
  worker_seams.wait = [&](SignalReceiver& receiver, std::chrono::milliseconds timeout) {
    std::size_t waits = 0;
    log_.update([&] {
      log_.waits.push_back(timeout);
      waits = log_.waits.size();
    });
    if (waits == 3) {
      sender->send();
      return receiver.wait_for(5s);
    }
    if (waits <= 4) return Received::TimedOut;
    return receiver.wait_for(5s);
  };
  run_worker(
      std::move(worker_seams), 600s,
      [this](SignalSender&) {
        ASSERT_TRUE(log_.wait_until([this] { return log_.waits.size() == 5; }));
      },
      &sender);
  ASSERT_EQ(log_.waits.size(), 5u);
  EXPECT_EQ(log_.scans, 3) << "the change ran no pass of its own";
  EXPECT_EQ(log_.waits[2], std::chrono::milliseconds(4s));
  // What is left of the back-off after the change woke the worker.
  EXPECT_GT(log_.waits[3], std::chrono::milliseconds(3s));
  EXPECT_LE(log_.waits[3], std::chrono::milliseconds(4s));
  EXPECT_EQ(log_.waits[4], std::chrono::milliseconds(600s));
  EXPECT_FALSE(service_->pass_owed.load());
}

TEST_F(WorkerTest, EndsWithoutScanningOnceTheServiceIsGone) {
  service_.reset();
  run_worker(seams([] { return ServiceResult<void>{}; }), 600s, [this](SignalSender&) {
    ASSERT_TRUE(log_.wait_until([this] { return log_.ended == 1; }));
  });
  EXPECT_EQ(log_.scans, 0);
  EXPECT_EQ(log_.waits.size(), 1u);
}

// ---- restart_watch over real folders ------------------------------------------------------

class Watching : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root() / "Projekt");
    ASSERT_THAT(set_root_folder(*service_, root()), Succeeds());
    ASSERT_THAT(include_folder(*service_, "Projekt", true), Succeeds());
  }
  void TearDown() override {
    stop_watch(*service_);
    // Every worker started must be gone before the log it writes to.
    EXPECT_TRUE(log_.wait_until([this] { return log_.ended == started_; }));
    // And every thread trying a failed start again: each holds a copy of the seams, and
    // with them of `retry_token_`.
    EXPECT_TRUE(testing::wait_until([this] { return retry_token_.use_count() == 1; },
                                    "every retry of a start ends"));
  }

  fs::path root() const { return folder_ / "rot"; }
  void write(const fs::path& rel, std::string_view text = "text") {
    std::ofstream(root() / rel, std::ios::binary | std::ios::trunc) << text;
  }

  // Fast ticks, a 2 s debounce on a clock the test moves, and a job that counts.
  WatchSeams seams() {
    WatchSeams s;
    s.watcher.debounce = 2000ms;
    s.watcher.tick = 2ms;
    s.watcher.now = [this] {
      // The watcher's thread asks the clock at every tick: a test may hold it there.
      if (hold_.exchange(false)) {
        const std::lock_guard wait_for_open(gate_);
      }
      return std::chrono::steady_clock::time_point(std::chrono::milliseconds(clock_ms_.load()));
    };
    s.watcher.watch_limit = limit_;
    s.watcher.log = [](std::string_view) {};
    if (!real_scan_) {
      s.worker.scan = [this](Service&, const EventSink&) -> ServiceResult<void> {
        log_.update([this] { ++log_.scans; });
        if (during_scan_) during_scan_();
        if (busy_) return std::unexpected(ServiceError::Busy{});
        return {};
      };
    }
    s.worker.ended = [this] { log_.update([this] { ++log_.ended; }); };
    s.worker.wait = [this](SignalReceiver& receiver, std::chrono::milliseconds interval) {
      log_.update([&] { log_.waits.push_back(interval); });
      return receiver.wait_for(interval);
    };
    s.on_network_mount = [this](const fs::path&) {
      // Taken once: what it runs may restart watching, which asks again.
      std::function<void()> run;
      {
        const std::lock_guard lock(network_test_mutex_);
        run = std::exchange(during_network_test_, nullptr);
      }
      if (run) run();
      return network_mount_;
    };
    s.worker.mount_points = mount_points_;
    // No retry of a failed start comes between a test's steps unless it asks for one.
    s.start_retry = start_retry_;
    s.refuse_start = [this]() -> std::optional<std::string> {
      const std::lock_guard lock(refuse_mutex_);
      if (refusals_ == 0) return std::nullopt;
      --refusals_;
      return std::string(REFUSED_START_TEXT);
    };
    s.retry_ended = [token = retry_token_] {};
    return s;
  }
  // The root on a drive of its own, remembered as one, in the test's mount table: the
  // flag plugs it in and out.
  std::shared_ptr<std::atomic<bool>> root_on_a_drive() {
    const fs::path top = fs::canonical(root());
    auto plugged_in = std::make_shared<std::atomic<bool>>(true);
    mount_points_ = [top, plugged_in] {
      return *plugged_in ? std::vector<fs::path>{top} : std::vector<fs::path>{};
    };
    Store store = testing::open_or_fail(*service_);
    EXPECT_THAT(set_setting(store, ROOT_MOUNTS_KEY, R"([""])"), Succeeds());
    return plugged_in;
  }
  void restart() {
    restart_watch(app_, service_, seams());
    if (service_->watcher.get() != nullptr) ++started_;  // a worker with it
  }
  // As scans_after_waiting_for, moving the debounce clock on while it waits, so that a
  // change the watcher read late still settles.
  int scans_after_settling_for(int n) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (log_.scan_count() < n && std::chrono::steady_clock::now() < until) settle();
    return scans_after_waiting_for(n);
  }
  // The root back: "active" again, and a change in it brings one rescan.
  void expect_watched_again() {
    ASSERT_TRUE(wait_for_state("active"));
    EXPECT_EQ(watch_events().back(), watch_event("active", ""));
    settle();  // what the folder made again holds, counted as changed
    const int scans = scans_after_waiting_for(0);
    write("Projekt/rapport.txt");
    EXPECT_EQ(scans_after_settling_for(scans + 1), scans + 1);
  }
  // Waits (up to 5 s) for the watch state, which the worker sets after a scan, moving the
  // debounce clock on meanwhile: a change the watcher read late still settles.
  bool wait_for_state(std::string_view state) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (service_->watch_status.get().state != state) {
      if (std::chrono::steady_clock::now() > until) return false;
      settle();
    }
    return true;
  }
  // Lets the changes reach the watcher, then moves its clock past the debounce.
  void settle() {
    std::this_thread::sleep_for(30ms);
    clock_ms_ += 2000;
  }
  // Waits for `n` scans, then long enough to see that no more come.
  int scans_after_waiting_for(int n) {
    log_.wait_until([this, n] { return log_.scans >= n; });
    std::this_thread::sleep_for(100ms);
    return log_.scan_count();
  }
  std::vector<json> of_type(std::string_view type) const {
    std::vector<json> out;
    for (const auto& text : app_->payloads()) {
      auto event = json::parse(text);
      if (event["type"] == type) out.push_back(event);
    }
    return out;
  }
  std::vector<json> watch_events() const { return of_type("watch"); }
  static json watch_event(std::string_view state, std::string_view message) {
    return json{{"type", "watch"}, {"state", state}, {"message", message}};
  }

  testing::TempDir folder_;
  std::shared_ptr<Service> service_ = std::make_shared<Service>(
      folder_ / "library.sqlite", std::make_shared<testing::FakeEngine>(), 0ms);
  std::shared_ptr<testing::RecordingApp> app_ = std::make_shared<testing::RecordingApp>();
  WorkerLog log_;
  std::atomic<std::int64_t> clock_ms_{0};
  std::mutex gate_;
  std::atomic<bool> hold_{false};
  std::size_t limit_ = 0;
  bool network_mount_ = false;
  MountPoints mount_points_;  // empty: the machine's
  std::atomic<bool> busy_{false};
  bool real_scan_ = false;             // the scan-and-index job in place of the counting one
  std::function<void()> during_scan_;  // set before watching starts
  // Run once by the next network test, which a worker makes between deciding that the
  // root is back and saying so.
  std::mutex network_test_mutex_;
  std::function<void()> during_network_test_;
  int started_ = 0;
  std::chrono::milliseconds start_retry_ = 1h;
  std::mutex refuse_mutex_;
  int refusals_ = 0;  // the next starts of the watcher that fail, guarded by refuse_mutex_
  std::shared_ptr<int> retry_token_ = std::make_shared<int>(0);
  static constexpr std::string_view REFUSED_START_TEXT =
      "kan inte bevaka /rot: systemets gräns för bevakade mappar är nådd";
};

TEST_F(Watching, ALocalRootIsActiveAndTheEventReachesThePage) {
  restart();
  EXPECT_EQ(service_->watch_status.get().state, "active");
  EXPECT_EQ(service_->watch_status.get().message, "");
  EXPECT_NE(service_->watcher.get(), nullptr);
  EXPECT_THAT(app_->events(),
              ElementsAre(testing::EmittedEvent{
                  "tavro-event", R"({"type":"watch","state":"active","message":""})"}));
  ASSERT_TRUE(log_.wait_until([this] { return !log_.waits.empty(); }));
  EXPECT_EQ(log_.waits.front(), std::chrono::milliseconds(LOCAL_RESCAN_INTERVAL));
}

TEST_F(Watching, ANetworkOrCloudRootGetsTheNoteAndTheShorterInterval) {
  struct Case {
    const char* name;
    bool mount;
    const char* folder;
  } cases[] = {{"network mount", true, "rot"}, {"cloud folder by name", false, "Dropbox"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    network_mount_ = c.mount;
    fs::create_directories(folder_ / c.folder);
    ASSERT_THAT(set_root_folder(*service_, folder_ / c.folder), Succeeds());
    std::size_t waits = 0;
    log_.update([&] { waits = log_.waits.size(); });
    restart();
    EXPECT_EQ(watch_events().back(), watch_event("active", NETWORK_NOTE_TEXT));
    ASSERT_TRUE(log_.wait_until([&] { return log_.waits.size() > waits; }));
    EXPECT_EQ(log_.waits.back(), std::chrono::milliseconds(NETWORK_RESCAN_INTERVAL));
  }
}

TEST_F(Watching, WithoutAReadableRootNothingIsWatched) {
  const auto service = std::make_shared<Service>(folder_ / "tom.sqlite",
                                                 std::make_shared<testing::FakeEngine>(), 0ms);
  restart_watch(app_, service, seams());
  EXPECT_EQ(service->watch_status.get().state, "unavailable");
  EXPECT_EQ(service->watch_status.get().message, "ingen rotmapp är vald");

  const auto unreadable =
      std::make_shared<Service>(folder_.path(), std::make_shared<testing::FakeEngine>(), 0ms);
  restart_watch(app_, unreadable, seams());
  EXPECT_EQ(unreadable->watch_status.get().state, "unavailable");
  EXPECT_FALSE(unreadable->watch_status.get().message.empty());

  EXPECT_THAT(watch_events(),
              ElementsAre(watch_event("unavailable", NO_ROOT_TEXT),
                          watch_event("unavailable", unreadable->watch_status.get().message)));
}

// A root not there when watching starts (a drive away at start-up, or while the user
// changes a rule or chooses the root again) is waited for: its return makes it active.
TEST_F(Watching, ARootNotThereAtARestartIsActiveOnceItIsBack) {
  fs::remove_all(root());
  restart();
  EXPECT_EQ(watch_events().back(), watch_event("unavailable", ROOT_UNREADABLE_TEXT));
  ASSERT_NE(service_->watcher.get(), nullptr);

  fs::create_directories(root() / "Projekt");
  expect_watched_again();
}

TEST_F(Watching, AChangeBringsOneRescanOnceSettled) {
  restart();
  write("Projekt/rapport.txt");
  std::this_thread::sleep_for(30ms);
  clock_ms_ += 1999;
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(log_.scan_count(), 0);
  clock_ms_ += 1;
  EXPECT_EQ(scans_after_waiting_for(1), 1);
}

TEST_F(Watching, ABurstOfHundredsOfFilesBringsOneRescan) {
  restart();
  fs::create_directories(root() / "Projekt" / "Ny");
  for (int i = 0; i < 300; ++i) write("Projekt/Ny/fil" + std::to_string(i) + ".md");
  settle();
  EXPECT_EQ(scans_after_waiting_for(1), 1);
}

TEST_F(Watching, ChangesThatDoNotMatterBringNoRescan) {
  restart();
  fs::create_directories(root() / "node_modules" / "paket");
  write("node_modules/paket/readme.md");
  write("Projekt/~$rapport.docx");
  write("Projekt/program.exe");
  write("utanför-reglerna.txt.part");
  settle();
  std::this_thread::sleep_for(100ms);
  // The folder node_modules itself is skipped too: nothing at all.
  EXPECT_EQ(log_.scan_count(), 0);
}

TEST_F(Watching, AnOverflowingQueueBringsARescan) {
  std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
  std::size_t queue = 0;
  limit_file >> queue;
  if (queue == 0 || queue > 200'000) GTEST_SKIP() << "queue limit " << queue;
  write("program.exe");  // changes that matter to no one
  write("Projekt/verktyg.exe");
  restart();
  {
    std::unique_lock closed(gate_);
    hold_ = true;
    EXPECT_TRUE(testing::wait_until([this] { return !hold_; },  // the watcher's thread waits here
                                    "the watcher's thread reaches the held clock"));
    for (std::size_t i = 0; i < queue + 100; ++i) {
      fs::last_write_time(root() / (i % 2 == 0 ? "program.exe" : "Projekt/verktyg.exe"),
                          fs::file_time_type::clock::now());
    }
  }
  // No debounced path ever settles on the still clock: the rescan is the overflow's.
  EXPECT_EQ(scans_after_waiting_for(1), 1);
}

TEST_F(Watching, TheRootGoneMakesWatchingUnavailableUntilItIsBack) {
  restart();
  fs::remove_all(root());
  ASSERT_TRUE(wait_for_state("unavailable"));
  EXPECT_GE(log_.scan_count(), 1);  // the rescan that marks the documents unavailable
  EXPECT_EQ(service_->watch_status.get().message, "rotmappen kan inte läsas");
  EXPECT_EQ(watch_events().back(), watch_event("unavailable", ROOT_UNREADABLE_TEXT));
  // Still watched, for its return.
  ASSERT_NE(service_->watcher.get(), nullptr);

  fs::create_directories(root() / "Projekt");
  expect_watched_again();
}

// An unplugged drive leaves its mount point behind as an empty folder: a root whose drive
// is gone is unavailable as a root that is not there, and active again once it is back,
// also after a restart while it was gone.
TEST_F(Watching, ARootWhoseDriveIsGoneIsUnavailableUntilTheDriveIsBack) {
  const auto plugged_in = root_on_a_drive();
  for (const bool restarted : {false, true}) {
    SCOPED_TRACE(restarted ? "restarted while it was gone" : "gone while watched");
    restart();
    ASSERT_EQ(service_->watch_status.get().state, "active");

    *plugged_in = false;
    write("Projekt/rapport.txt");  // the rescan after the drive went
    settle();
    ASSERT_TRUE(wait_for_state("unavailable"));
    EXPECT_EQ(watch_events().back(), watch_event("unavailable", ROOT_UNREADABLE_TEXT));
    if (restarted) {
      restart();
      EXPECT_EQ(watch_events().back(), watch_event("unavailable", ROOT_UNREADABLE_TEXT));
    }
    ASSERT_NE(service_->watcher.get(), nullptr);

    // The mount table is the test's: the change in the folder stands for the drive's
    // return, which the watcher sees by itself on a real mount (index_mount_test).
    *plugged_in = true;
    write("Projekt/plan.txt");
    settle();
    ASSERT_TRUE(wait_for_state("active"));
    EXPECT_EQ(watch_events().back(), watch_event("active", ""));
  }
}

// A root whose drive is away and back between two of the watcher's looks tells the
// watcher nothing (the worker's scan or look alone saw it away): the worker looks at it
// again by itself, and once it reads rescans, so the documents come back, and says
// "active".
TEST_F(Watching, ARootBackUnseenByTheWatcherIsActiveAgainByItself) {
  const auto plugged_in = root_on_a_drive();
  restart();
  *plugged_in = false;
  write("Projekt/rapport.txt");
  settle();
  ASSERT_TRUE(wait_for_state("unavailable"));
  const int scans = scans_after_waiting_for(0);

  *plugged_in = true;  // nothing in the folder changes
  ASSERT_TRUE(wait_for_state("active"));
  EXPECT_EQ(watch_events().back(), watch_event("active", ""));
  EXPECT_EQ(scans_after_waiting_for(scans + 1), scans + 1);
}

// A root whose listing a scan found failing for its drive (the record of
// core/index/root_mounts.hpp): watching says so at once, rung by that scan or at a
// restart, with no rescan of its own; the watcher lists the root until it reads, and
// the rescan that brings is what makes it active again.
TEST_F(Watching, ARootRecordedUnreadableIsUnavailableUntilItListsAndARescanReadsIt) {
  real_scan_ = true;
  const auto record_unreadable = [this] {
    Store store = testing::open_or_fail(*service_);
    ASSERT_THAT(set_setting(store, ROOT_UNREADABLE_KEY, R"([""])"), Succeeds());
  };
  const struct {
    const char* name;
    std::function<void()> tell;
  } cases[] = {
      {"rung by another's scan", [this] { ring_root_health_bell(*service_); }},
      {"at a restart", [this] { restart(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    ASSERT_TRUE(wait_for_state("active"));
    const std::size_t events = watch_events().size();
    const std::size_t scans = of_type("scan_finished").size();
    record_unreadable();
    c.tell();
    ASSERT_TRUE(testing::wait_until([&] { return watch_events().size() >= events + 2; },
                                    "unavailable, then active again"));
    std::this_thread::sleep_for(100ms);
    const std::vector<json> all = watch_events();
    const std::vector<json> said(all.begin() + static_cast<std::ptrdiff_t>(events), all.end());
    EXPECT_THAT(said, ElementsAre(watch_event("unavailable", ROOT_UNREADABLE_TEXT),
                                  watch_event("active", "")));
    EXPECT_EQ(of_type("scan_finished").size(), scans + 1);  // the root's return's, alone
    Store store = testing::open_or_fail(*service_);
    EXPECT_EQ(get_setting(store, ROOT_UNREADABLE_KEY).value(), std::nullopt);
  }
}

// A restart that comes while a worker is about to say the root is back (its drive gone
// again meanwhile) has the last word: the replaced worker's "active" is refused, and the
// state and the page's last event stay "unavailable".
TEST_F(Watching, ARestartBetweenAWorkersTestAndItsWriteHasTheLastWord) {
  const auto plugged_in = root_on_a_drive();
  restart();
  *plugged_in = false;
  write("Projekt/rapport.txt");
  settle();
  ASSERT_TRUE(wait_for_state("unavailable"));

  std::atomic<bool> restarted = false;
  {
    const std::lock_guard lock(network_test_mutex_);
    during_network_test_ = [&] {
      *plugged_in = false;
      restart_watch(app_, service_, seams());
      restarted = true;
    };
  }
  *plugged_in = true;
  write("Projekt/plan.txt");
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!restarted && std::chrono::steady_clock::now() < until) settle();
  ASSERT_TRUE(restarted);
  ++started_;
  ASSERT_TRUE(log_.wait_until([this] { return log_.ended >= 1; }));  // the replaced worker
  EXPECT_EQ(service_->watch_status.get().state, "unavailable");
  EXPECT_EQ(watch_events().back(), watch_event("unavailable", ROOT_UNREADABLE_TEXT));
}

TEST_F(Watching, ARootDeletedAndMadeAgainIsWatchedAgain) {
  // Made again while the rescan after its deletion runs, so the worker finds it there.
  during_scan_ = [this] {
    if (!fs::exists(root())) fs::create_directories(root() / "Projekt");
  };
  restart();
  fs::remove_all(root());
  // The deletion's rescan, then the one for the root being back.
  ASSERT_TRUE(log_.wait_until([this] { return log_.scans >= 2; }));
  EXPECT_EQ(service_->watch_status.get().state, "active");
  ASSERT_NE(service_->watcher.get(), nullptr);
  EXPECT_EQ(service_->watcher.get()->watch_count(), 2u);
  const int scans = log_.scan_count();
  write("Projekt/rapport.txt");
  settle();
  EXPECT_EQ(scans_after_waiting_for(scans + 1), scans + 1);
}

TEST_F(Watching, TheWatchLimitKeepsTheStateActive) {
  fs::create_directories(root() / "Projekt" / "A" / "B");
  limit_ = 2;
  restart();
  EXPECT_EQ(service_->watch_status.get().state, "active");
  EXPECT_EQ(service_->watcher.get()->watch_count(), 2u);
  write("Projekt/rapport.txt");
  EXPECT_EQ(scans_after_settling_for(1), 1);
}

// A start that fails with a root chosen (the system's limit of watches, a thread or
// descriptors it cannot get) says why and is tried again every few seconds until a
// watcher and its worker run; a restart meanwhile ends the old tries. With the root away
// as well, its return finds watching active.
TEST_F(Watching, AStartThatFailsIsTriedAgainUntilItRuns) {
  start_retry_ = 20ms;
  const auto refuse = [this](int starts) {
    const std::lock_guard lock(refuse_mutex_);
    refusals_ = starts;
  };
  const auto running = [this] {
    return testing::wait_until([this] { return service_->watcher.get() != nullptr; },
                               "a watcher runs");
  };

  refuse(3);
  restart();
  EXPECT_EQ(watch_events().back(), watch_event("error", REFUSED_START_TEXT));
  EXPECT_EQ(service_->watcher.get(), nullptr);
  write("Projekt/medan-ingen-bevakade.txt");
  ASSERT_TRUE(running());
  ++started_;
  EXPECT_EQ(service_->watch_status.get().state, "active");
  EXPECT_THAT(watch_events(), ElementsAre(watch_event("error", REFUSED_START_TEXT),
                                          watch_event("error", REFUSED_START_TEXT),
                                          watch_event("error", REFUSED_START_TEXT),
                                          watch_event("active", "")));
  // What changed while nothing watched is caught up within seconds, with no change seen.
  EXPECT_EQ(scans_after_waiting_for(1), 1);
  EXPECT_THAT(log_.waits, ::testing::Contains(std::chrono::milliseconds(CATCH_UP_INTERVAL)));
  write("Projekt/rapport.txt");
  EXPECT_EQ(scans_after_settling_for(2), 2);

  // The root away and the watcher refused: both are waited for.
  stop_watch(*service_);
  fs::rename(root(), folder_ / "borta");
  refuse(1'000'000);
  restart();
  EXPECT_EQ(watch_events().back(), watch_event("unavailable", ROOT_UNREADABLE_TEXT));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(service_->watcher.get(), nullptr);
  fs::rename(folder_ / "borta", root());
  refuse(0);
  ASSERT_TRUE(running());
  ++started_;
  EXPECT_TRUE(wait_for_state("active"));

  // A restart while a start is being retried ends those tries: only its own are left.
  stop_watch(*service_);
  refuse(1'000'000);
  restart();
  start_retry_ = 1h;
  restart();
  std::this_thread::sleep_for(300ms);  // past the old tries' next step
  const std::size_t events = watch_events().size();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(watch_events().size(), events);
}

TEST_F(Watching, ARestartStopsTheOldWatcherBeforeTheNewOneStarts) {
  restart();
  const std::weak_ptr<FolderWatcher> first = service_->watcher.get();
  restart();
  EXPECT_TRUE(first.expired());
  ASSERT_TRUE(log_.wait_until([this] { return log_.ended == 1; }));  // the first worker
  write("Projekt/rapport.txt");
  EXPECT_EQ(scans_after_settling_for(1), 1);
}

TEST_F(Watching, AReplacedWorkerStopsAtItsNextRetry) {
  busy_ = true;
  restart();
  write("Projekt/rapport.txt");
  settle();
  ASSERT_TRUE(log_.wait_until([this] { return log_.scans >= 1; }));
  restart();
  // The first worker gives up its busy retries (120 of them, a minute) at the next one.
  EXPECT_TRUE(log_.wait_until([this] { return log_.ended == 1; }, 2s));
  const int scans = log_.scan_count();
  busy_ = false;
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(log_.scan_count(), scans);
  EXPECT_TRUE(of_type("scan_finished").empty());
}

// A worker whose rescan waits for another job's pass to cover it stops waiting once it
// is replaced, and says nothing: the scan is the other job's, and so is its closing word.
TEST_F(Watching, AReplacedWorkerStopsWaitingForAnotherJobsPassAndSaysNothing) {
  real_scan_ = true;
  std::optional<FlagClaim> running = try_claim_flag(service_->job_busy);  // another job's pass
  ASSERT_TRUE(running);
  const std::uint64_t pass = service_->scan_requests.begin_pass();
  restart();
  write("Projekt/rapport.txt");
  EXPECT_TRUE(testing::wait_until(
      [this] {
        settle();
        return service_->scan_requests.waiting() == 1;
      },
      "the worker's rescan waits on the running pass"));
  restart();
  EXPECT_TRUE(log_.wait_until([this] { return log_.ended == 1; }, 2s))
      << "the replaced worker still waits for the other job";
  EXPECT_EQ(service_->scan_requests.waiting(), 0u);
  service_->scan_requests.job_ended(pass, {});
  running.reset();
  EXPECT_TRUE(log_.wait_until([this] { return log_.ended == 1; }));
  EXPECT_TRUE(of_type("scan_finished").empty());
}

TEST_F(Watching, StoppingKeepsTheMessageAndSendsNoEvent) {
  network_mount_ = true;
  restart();
  const auto events = app_->events().size();
  stop_watch(*service_);
  EXPECT_EQ(service_->watch_status.get().state, "stopped");
  EXPECT_EQ(service_->watch_status.get().message, NETWORK_NOTE_TEXT);
  EXPECT_EQ(service_->watcher.get(), nullptr);
  EXPECT_TRUE(log_.wait_until([this] { return log_.ended == 1; }));
  EXPECT_EQ(app_->events().size(), events);
}

TEST_F(Watching, TheWorkerDoesNotKeepTheServiceAlive) {
  restart();
  std::weak_ptr<Service> weak = service_;
  service_.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(log_.wait_until([this] { return log_.ended == 1; }));
  service_ = std::make_shared<Service>(folder_ / "library.sqlite",
                                       std::make_shared<testing::FakeEngine>(), 0ms);
}

}  // namespace
}  // namespace tavro
