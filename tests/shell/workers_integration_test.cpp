// The ask and rescan workers against the stand-in model server, over a temporary root
// indexed by the scan job; each worker is run on the test's thread and its events are
// read back from a recording application.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "core/index/folder_rules.hpp"
#include "core/index/scan.hpp"
#include "core/runtime/client.hpp"
#include "core/store/settings.hpp"
#include "shell/workers.hpp"
#include "tests/support/gated_app.hpp"
#include "tests/support/library.hpp"
#include "tests/support/matchers.hpp"
#include "tests/support/recording_app.hpp"
#include "tests/support/standin_servers.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavro::shell {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Succeeds;

// Runs ask_worker and rescan_worker against a library whose root holds one indexed text file, then
// reads back what a RecordingApp or GatedApp captured. One StandinServers object serves the whole
// suite, and each SetUp binds the library's engine to it, sets the root and scans, so every test
// starts from an indexed root. Contention is arranged by setting the Service's answering and
// memory_busy flags directly, and is checked by reading the flags back afterwards. The last test
// runs two rescans on plain threads and holds the first one mid-pass so the second has to queue on
// scan_requests.
constexpr const char* FACT = "Kom ihåg att fakturor går till ekonomiavdelningen";
// Must match the worker's busy text exactly, since the busy case compares the whole Err object by
// equality.
constexpr const char* BUSY_TEXT = "en likadan operation pågår redan";

// A model that throws half-way through its answer.
class ThrowingChat : public ChatClient {
 public:
  // Throws instead of returning an unexpected value, so the ask test reaches the worker's
  // exception path rather than its RuntimeError path; the message is what must follow the worker's
  // failed-text prefix.
  std::expected<ChatReply, RuntimeError> chat_stream(const std::vector<ChatMessage>&,
                                                     const SamplingParams&,
                                                     const TokenCallback&) const override {
    throw std::runtime_error("modellen föll");
  }
  // Throws the same message, so an image request through this client fails the same way as a chat.
  std::expected<std::string, RuntimeError> describe_image(ByteSpan, std::string_view,
                                                          std::string_view) const override {
    throw std::runtime_error("modellen föll");
  }
};

// Each test gets a fresh TestLibrary and TempDir root, while servers_ is shared by every test of
// the suite.
class WorkersEndToEnd : public ::testing::Test {
 protected:
  // Allocated once and deleted in TearDownTestSuite, so the servers are started once per suite
  // rather than once per test.
  static void SetUpTestSuite() { servers_ = new testing::StandinServers; }
  static void TearDownTestSuite() { delete servers_; }

  // The order matters: the engine is bound to the servers, the root is set, faktura.txt is written
  // into it, and only then the scan runs, so that file is indexed before any test asks about it.
  void SetUp() override {
    servers_->serve(*library_.engine);
    ASSERT_THAT(set_root_folder(library_.service, root_.path()), Succeeds());
    std::ofstream(root_ / "faktura.txt") << "Fakturan ska betalas inom 30 dagar.\n";
    // A default EventSink receives the scan's progress, and only the scan's success is checked.
    EventSink quiet;
    ASSERT_THAT(scan_and_index(library_.service, quiet, {}), Succeeds());
  }

  // The workers take a shared_ptr, but TestLibrary owns the Service, so the deleter does nothing
  // and the pointer must not be used after library_ is gone.
  std::shared_ptr<Service> service() {
    return std::shared_ptr<Service>(&library_.service, [](Service*) {});
  }
  // Each call opens and closes its own Store, so the setting is written before the worker reads
  // it.
  void set_memory(const char* value) {
    Store store = library_.open();
    ASSERT_THAT(set_setting(store, "memory_enabled", value), Succeeds());
  }
  // Yields -1 when the count has no value, so a failed query shows up as a count mismatch rather
  // than a crash.
  std::int64_t memories() {
    Store store = library_.open();
    return store.db().query_int64("SELECT COUNT(*) FROM memories").value_or(-1);
  }
  // The one "tavro-answer" of a run, parsed.
  static json answer_of(const testing::RecordingApp& app) {
    // Zero or several answer events throw, so a worker that answers twice or never fails the test
    // instead of having one payload picked silently.
    const auto answers = app.payloads(ANSWER_EVENT_NAME);
    if (answers.size() != 1) throw std::runtime_error("not one answer event");
    return json::parse(answers[0]);
  }

  static testing::StandinServers* servers_;
  testing::TestLibrary library_;
  testing::TempDir root_;
};

// Stays null until SetUpTestSuite runs.
testing::StandinServers* WorkersEndToEnd::servers_ = nullptr;

// The four cases run one after another in the same library, so each iteration clears the memories
// and the setting first and resets both flags at the end.
TEST_F(WorkersEndToEnd, AskAnswersThenLearnsWhereItMay) {
  struct Case {
    const char* name;
    const char* memory_enabled;  // nullptr: the setting absent
    bool answer_streams;         // another answer holds `answering`
    bool extraction_runs;        // another extraction holds `memory_busy`
    bool answered;
    bool learns;
  };
  // With memory absent, the ask answers Ok and learns one memory. With memory off, it answers but
  // learns nothing. While another answer streams, it returns the busy Err yet still learns one
  // memory. While another extraction runs, it answers but learns nothing.
  const Case cases[] = {
      {"memory absent", nullptr, false, false, true, true},
      {"memory off", "0", false, false, true, false},
      {"another answer streams", "1", true, false, false, true},
      {"another extraction runs", "1", false, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      Store store = library_.open();
      // The rows are cleared in place rather than with a new library, which keeps the indexed
      // document and the server binding from SetUp.
      ASSERT_TRUE(store.db().execute_batch(
          "DELETE FROM memories; DELETE FROM settings WHERE key = 'memory_enabled'"));
    }
    if (c.memory_enabled) set_memory(c.memory_enabled);
    // Storing to the flags makes the worker see another answer or extraction as running without
    // starting one.
    library_.service.answering = c.answer_streams;
    library_.service.memory_busy = c.extraction_runs;
    auto app = std::make_shared<testing::RecordingApp>();

    // Runs on this thread, so every event has been recorded by the time it returns.
    ask_worker(app, service(), FACT, {});

    const json answer = answer_of(*app);
    if (c.answered) {
      EXPECT_TRUE(answer.contains("Ok")) << answer.dump();
    } else {
      EXPECT_EQ(answer, json({{"Err", BUSY_TEXT}}));
    }
    EXPECT_EQ(memories(), c.learns ? 1 : 0);
    // A skipped extraction leaves the other one's claim alone.
    EXPECT_EQ(library_.service.memory_busy.load(), c.extraction_runs);
    // The worker must leave a flag it never claimed as it found it.
    EXPECT_EQ(library_.service.answering.load(), c.answer_streams);
    // Reset after the checks, because an EXPECT failure does not stop the loop and the next case
    // must start with both flags free.
    library_.service.answering = false;
    library_.service.memory_busy = false;
  }
}

TEST_F(WorkersEndToEnd, AskThatThrowsStillEndsTheAsking) {
  // Replaces the engine's chat client, so the ask fails during its answer; the Err must combine
  // worker_failed_text("ask") with the thrown message, and both flags must end up released.
  library_.engine->set_chat_client(std::make_shared<ThrowingChat>());
  auto app = std::make_shared<testing::RecordingApp>();
  ask_worker(app, service(), "När ska fakturan betalas?", {});
  EXPECT_EQ(answer_of(*app), json({{"Err", worker_failed_text("ask") + ": modellen föll"}}));
  EXPECT_FALSE(library_.service.answering.load());
  EXPECT_FALSE(library_.service.memory_busy.load());
}

TEST_F(WorkersEndToEnd, RescanEndsWithNullOrTheErrorText) {
  auto app = std::make_shared<testing::RecordingApp>();
  // A document that fails to index is counted, not a failure of the rescan.
  std::ofstream(root_ / "trasig.docx") << "inte ett zip-arkiv";
  rescan_worker(app, service());
  // Exactly one job-finished event carrying null, despite the broken document.
  EXPECT_THAT(app->payloads(JOB_FINISHED_EVENT_NAME), ElementsAre("null"));
  // Read without an event name, and the last entry is expected to be the index_done summary, whose
  // errors field counts the one broken file.
  const auto progress = app->payloads();
  ASSERT_FALSE(progress.empty());
  EXPECT_THAT(progress.back(), HasSubstr("\"index_done\""));
  EXPECT_EQ(json::parse(progress.back())["errors"], 1) << progress.back();
}

// A folder included during a first scan: the page's rescan, sent while the first one
// indexes, is kept and run as one more pass of it. Both rescans end, each with one null,
// only after the last pass, and the folder's files are listed.
TEST_F(WorkersEndToEnd, ARescanSentDuringAFirstScanReadsTheFolderIncludedMeanwhile) {
  // Twelve extra files give the first pass enough work that it emits index_progress and can be
  // held there.
  for (int i = 0; i < 12; ++i) {
    std::ofstream(root_ / ("notat" + std::to_string(i) + ".txt")) << "Anteckning " << i << ".\n";
  }
  // Created before the first rescan but included only after it has started, so that pass runs
  // without arkiv in its rules.
  std::filesystem::create_directory(root_ / "arkiv");
  for (int i = 0; i < 4; ++i) {
    std::ofstream(root_ / "arkiv" / ("brev" + std::to_string(i) + ".txt")) << "Brev " << i << ".\n";
  }
  // The GatedApp holds the worker that emits a payload containing the index_progress key until
  // open() is called.
  auto page = std::make_shared<testing::GatedApp>("\"index_progress\"");
  std::thread first([&] { rescan_worker(page, service()); });
  EXPECT_TRUE(page->wait_until_reached());
  // Included while the first pass is held at the gate.
  EXPECT_THAT(include_folder(library_.service, "arkiv", true), Succeeds());
  std::thread again([&] { rescan_worker(page, service()); });
  // The gate must stay shut until the second request is queued; opening it earlier could let the
  // first pass finish before the second rescan arrives, and the extra pass would not be tested.
  EXPECT_TRUE(testing::wait_until([&] { return library_.service.scan_requests.waiting() > 0; },
                                  "the second rescan waits on the first one's pass"));
  page->open();
  first.join();
  again.join();

  const auto events = page->events();
  std::size_t last_done = 0;
  std::vector<std::string> finished;
  // Keeps the index of the latest index_done and requires every job-finished event to come after
  // it, so neither rescan reported its end before the final pass.
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].json.find("\"index_done\"") != std::string::npos) last_done = i;
    if (events[i].name == JOB_FINISHED_EVENT_NAME) {
      finished.push_back(events[i].json);
      EXPECT_GT(i, last_done) << "a rescan ended while the core still scanned";
    }
  }
  EXPECT_THAT(finished, ElementsAre("null", "null"));
  Store store = library_.open();
  // All four arkiv files indexed shows that the extra pass ran with the new folder rule.
  EXPECT_EQ(store.db()
                .query_int64("SELECT COUNT(*) FROM documents WHERE rel_path LIKE 'arkiv/%' "
                             "AND status = 'indexed'")
                .value_or(-1),
            4);
}

}  // namespace
}  // namespace tavro::shell
