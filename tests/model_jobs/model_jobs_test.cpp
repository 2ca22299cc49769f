// The model jobs' frame: one `models_finished` per job that got past its start, the
// `downloading` claim and its release, the engine restarted at the end, progress events,
// and enable_vision's switch.
#include "core/model_jobs/model_jobs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/models/model_files.hpp"
#include "core/models/progress_reporter.hpp"
#include "core/sha256.hpp"
#include "core/store/db.hpp"
#include "core/store/settings.hpp"
#include "testing/download-server/download_server.hpp"
#include "tests/support/library.hpp"
#include "tests/support/model_files.hpp"
#include "tests/support/recording_app.hpp"
#include "tests/support/wait.hpp"

namespace tavro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::DownloadContent;
using testing::DownloadReply;
using testing::DownloadRequest;
using testing::DownloadServer;

// A library with a fake engine, a recording page, and a manifest of small files served
// by a loopback server: two required entries and the vision projector.
struct Jobs {
  // Every entry shares one server URL, digest and size, so any of them can be downloaded from the
  // same loopback content. The digest is taken over the content, so a file holding exactly these
  // bytes verifies.
  explicit Jobs(testing::DownloadPlan plan = {})
      : server(DownloadContent::bytes(content), std::move(plan)) {
    const std::string digest =
        sha256_hex(ByteSpan(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
    // Two required entries and one optional projector. The download job leaves the optional one
    // alone, and enable_vision_job handles it.
    for (const auto& [id, file, optional] :
         {std::tuple{"answer", "a/answer.gguf", false},
          std::tuple{"qwen3-embedding", "e/embedding.gguf", false},
          std::tuple{"gemma-4-e4b-mmproj", "a/projector.gguf", true}}) {
      ModelEntry entry;
      entry.id = id;
      entry.file = file;
      entry.url = server.url();
      entry.sha256 = digest;
      entry.size = content.size();
      entry.optional = optional;
      manifest.models.push_back(entry);
    }
    // The lambda captures this, so a Jobs object must not be copied or moved once built.
    options.manifest = [this] { return manifest; };
    // A block of 16 KiB, so the first progress event of a download reports done = 16384 out of
    // 100000.
    options.tuning.block_size = 16 * 1024;
    // Millisecond waits keep the retries between attempts short.
    options.tuning.wait_unit = 1ms;
    options.tuning.wait_step = 1ms;
    // Reports 2^40 bytes free, so the free-space rule never refuses here.
    options.seams.free_space = [](const fs::path&) { return std::uint64_t{1} << 40; };
  }

  fs::path models() const { return library.data / "models"; }
  const ModelEntry& entry(std::size_t i) const { return manifest.models[i]; }
  // Reads the entry's state from disk. value() throws if the state could not be read, which fails
  // the test.
  ModelState state(std::size_t i) const {
    return model_file_state(models(), entry(i)).value().state;
  }
  void make_ready(std::size_t i) const { testing::make_ready_model_file(models(), entry(i)); }

  // Parses every payload the recording app received as JSON, in the order they were sent.
  std::vector<json> events() const {
    std::vector<json> events;
    for (const auto& text : app->payloads()) events.push_back(json::parse(text));
    return events;
  }
  std::vector<json> finished() const {
    std::vector<json> finished;
    for (const auto& event : events()) {
      if (event["type"] == "models_finished") finished.push_back(event);
    }
    return finished;
  }
  // Opens a fresh Store on each call, so it sees what a job committed.
  std::optional<std::string> setting(std::string_view key) const {
    Store store = library.open();
    return get_setting(store, key).value();
  }

  // Members are built in declaration order. content comes before server, so the server's
  // initializer sees the filled bytes, and app comes before sink for the same reason.
  const std::string content = testing::patterned_bytes(100'000);
  testing::TestLibrary library;
  std::shared_ptr<testing::RecordingApp> app = std::make_shared<testing::RecordingApp>();
  EventSink sink{app};
  DownloadServer server;
  Manifest manifest;
  ModelJobOptions options;
};

// With both required files ready, the job sends no request. It only restarts the engine and sends
// models_finished with a null error, and it releases the downloading claim.
TEST(DownloadModelsJob, AllReadyCostsOnlyARestartAndTheFinishedEvent) {
  Jobs jobs;
  jobs.make_ready(0);
  jobs.make_ready(1);
  ASSERT_TRUE(download_models_job(jobs.library.service, jobs.sink, jobs.options));
  EXPECT_EQ(jobs.events(), (std::vector<json>{{{"type", "models_finished"}, {"error", nullptr}}}));
  EXPECT_EQ(jobs.library.engine->calls(), (std::vector<std::string>{"restart"}));
  EXPECT_FALSE(jobs.library.service.downloading);
  EXPECT_TRUE(jobs.server.requests().empty());
}

TEST(DownloadModelsJob, FetchesTheRequiredFilesWithProgressThenFinishes) {
  Jobs jobs;
  // An interval of 0 ms reports every block, so the first event is the first 16 KiB block of
  // "answer".
  jobs.options.report_interval = 0ms;
  ASSERT_TRUE(download_models_job(jobs.library.service, jobs.sink, jobs.options));
  EXPECT_EQ(jobs.state(0), ModelState::Ready);
  EXPECT_EQ(jobs.state(1), ModelState::Ready);
  // The third entry is optional and is never fetched by download_models_job.
  EXPECT_EQ(jobs.state(2), ModelState::Missing) << "the optional projector is not fetched";
  const auto events = jobs.events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front(), (json{{"type", "model_progress"},
                                  {"id", "answer"},
                                  {"phase", "download"},
                                  {"done", 16 * 1024},
                                  {"total", 100'000}}));
  EXPECT_EQ(events.back(), (json{{"type", "models_finished"}, {"error", nullptr}}));
  EXPECT_EQ(jobs.finished().size(), 1u);
  EXPECT_EQ(jobs.library.engine->calls(), (std::vector<std::string>{"restart"}));
}

// The embedding file holds the right bytes but has no mark. Only the verify phase runs on it:
// every event before models_finished is a verify event for that entry, and no request reaches the
// server.
TEST(DownloadModelsJob, CompleteUnmarkedFileIsOnlyVerified) {
  Jobs jobs;
  jobs.make_ready(0);
  fs::create_directories((jobs.models() / jobs.entry(1).file).parent_path());
  std::ofstream(jobs.models() / jobs.entry(1).file, std::ios::binary) << jobs.content;
  ASSERT_TRUE(download_models_job(jobs.library.service, jobs.sink, jobs.options));
  const auto events = jobs.events();
  ASSERT_GE(events.size(), 2u);
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i]["id"], "qwen3-embedding");
    EXPECT_EQ(events[i]["phase"], "verify");
  }
  // The last progress event before models_finished reports the whole 100000 bytes.
  EXPECT_EQ(events[events.size() - 2]["done"], 100'000) << "a finished phase is always reported";
  EXPECT_EQ(jobs.state(1), ModelState::Ready);
  EXPECT_TRUE(jobs.server.requests().empty());
}

// Every request is answered with 404. The network error becomes the job's error, and the same text
// becomes the error field of the single models_finished event. The restart still happens and the
// claim is released.
TEST(DownloadModelsJob, FailureIsTheFinishedEventsErrorAfterTheRestart) {
  Jobs jobs([](const DownloadRequest&) { return DownloadReply{.status = 404}; });
  const auto result = download_models_job(jobs.library.service, jobs.sink, jobs.options);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "nätverksfel: servern svarade 404");
  EXPECT_EQ(jobs.finished(), (std::vector<json>{{{"type", "models_finished"},
                                                 {"error", "nätverksfel: servern svarade 404"}}}));
  EXPECT_EQ(jobs.library.engine->calls(), (std::vector<std::string>{"restart"}));
  EXPECT_FALSE(jobs.library.service.downloading);
}

TEST(DownloadModelsJob, SecondJobWhileOneRunsEndsSilentlyAndTheFirstCanBeCancelled) {
  // At 20000 bytes per second the 100000-byte file takes about five seconds, which keeps the first
  // job running while the second one is started.
  Jobs jobs([](const DownloadRequest&) { return DownloadReply{.bytes_per_second = 20'000}; });
  Service& service = jobs.library.service;
  auto first = std::async(std::launch::async,
                          [&] { return download_models_job(service, jobs.sink, jobs.options); });
  // Running, with a first block in its part file.
  EXPECT_TRUE(testing::wait_until([&] { return jobs.state(0) == ModelState::Partial; },
                                  "the first job has a block in its part file"));

  // The second job returns Busy and sends no event. The finished list below holds only the first
  // job's event.
  const auto second = download_models_job(service, jobs.sink, jobs.options);
  EXPECT_EQ(second.error(), ServiceError(ServiceError::Busy{}));
  // The cancel flag is shared through the Service, so setting it here stops the first job's
  // download. The part file stays Partial so a later job can resume it.
  service.cancel_download = true;
  ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(first.get().error().text(), "hämtningen avbröts");
  EXPECT_EQ(jobs.finished(),
            (std::vector<json>{{{"type", "models_finished"}, {"error", "hämtningen avbröts"}}}));
  EXPECT_EQ(jobs.state(0), ModelState::Partial) << "the part file stays for the next job";
  EXPECT_FALSE(service.downloading);
}

TEST(DownloadModelsJob, CancelBeforeAnyJobIsClearedByTheNextJob) {
  Jobs jobs;
  // A cancel flag set before the job starts does not stop it: the job clears the flag and
  // downloads both files.
  jobs.library.service.cancel_download = true;
  ASSERT_TRUE(download_models_job(jobs.library.service, jobs.sink, jobs.options));
  EXPECT_EQ(jobs.state(1), ModelState::Ready);
}

TEST(DownloadModelsJob, ExceptionEndsTheJobWithItsEventAndReleasesTheFlag) {
  Jobs jobs;
  // A copy of the options with a throwing seam, so the last call, which uses the original options,
  // proves the claim was released.
  auto throwing = jobs.options;
  throwing.seams.free_space = [](const fs::path&) -> std::uint64_t {
    throw std::runtime_error("statvfs exploded");
  };
  const auto result = download_models_job(jobs.library.service, jobs.sink, throwing);
  // The exception becomes the job's "internt fel" error and still produces one models_finished
  // event.
  EXPECT_EQ(result.error().text(), "internt fel: statvfs exploded");
  EXPECT_EQ(jobs.finished().size(), 1u);
  EXPECT_FALSE(jobs.library.service.downloading);
  EXPECT_TRUE(download_models_job(jobs.library.service, jobs.sink, jobs.options));
}

TEST(ImportModelJob, UnknownIdEndsBeforeTheFrameWithoutAnEvent) {
  Jobs jobs;
  // An unknown id fails before the job frame starts, so no event is sent and no engine call is
  // made.
  const auto result = import_model_job(jobs.library.service, jobs.sink, "nope", "/x", jobs.options);
  EXPECT_EQ(result.error().text(), "okänd modell: nope");
  EXPECT_TRUE(jobs.events().empty());
  EXPECT_TRUE(jobs.library.engine->calls().empty());
}

TEST(ImportModelJob, ImportsTheChosenFile) {
  Jobs jobs;
  const fs::path chosen = jobs.library.data / "chosen.gguf";
  std::ofstream(chosen, std::ios::binary) << jobs.content;
  // Importing a file with the manifest's bytes leaves the entry Ready and sends one finished
  // event.
  ASSERT_TRUE(
      import_model_job(jobs.library.service, jobs.sink, "qwen3-embedding", chosen, jobs.options));
  EXPECT_EQ(jobs.state(1), ModelState::Ready);
  EXPECT_EQ(jobs.finished().size(), 1u);
}

TEST(EnableVisionJob, ReadyProjectorSwitchesVisionOnAndConfiguresTheEngine) {
  // Every request fails with 500, so the success below shows a ready projector is not downloaded
  // again.
  Jobs jobs([](const DownloadRequest&) { return DownloadReply{.status = 500}; });
  jobs.make_ready(2);
  ASSERT_TRUE(enable_vision_job(jobs.library.service, jobs.sink, jobs.options));
  EXPECT_EQ(jobs.setting("vision"), "1");
  // Turning vision on configures the engine with vision set, then restarts it.
  EXPECT_EQ(jobs.library.engine->calls(), (std::vector<std::string>{"configure", "restart"}));
  EXPECT_TRUE(jobs.library.engine->configured().back().vision);
  EXPECT_EQ(jobs.finished(),
            (std::vector<json>{{{"type", "models_finished"}, {"error", nullptr}}}));
}

TEST(EnableVisionJob, FailedDownloadLeavesTheSwitchAndStillRestarts) {
  Jobs jobs([](const DownloadRequest&) { return DownloadReply{.status = 500}; });
  // The projector download fails, so the vision setting is not stored as "1". The engine is only
  // restarted, and one finished event is sent.
  const auto result = enable_vision_job(jobs.library.service, jobs.sink, jobs.options);
  EXPECT_EQ(result.error().text(), "nätverksfel: servern svarade 500");
  EXPECT_NE(jobs.setting("vision"), "1");
  EXPECT_EQ(jobs.library.engine->calls(), (std::vector<std::string>{"restart"}));
  EXPECT_EQ(jobs.finished().size(), 1u);
}

TEST(EnableVisionJob, SwitchThatCannotBeStoredIsTheJobsError) {
  Jobs jobs;
  jobs.make_ready(2);
  {
    Store store = jobs.library.open();
    // The triggers abort any insert or update of the vision key with the message "skrivskyddad",
    // so storing the switch fails while the projector is ready.
    ASSERT_TRUE(store.db().execute_batch(
        "CREATE TRIGGER refuse_vision BEFORE INSERT ON settings WHEN NEW.key = 'vision' "
        "BEGIN SELECT RAISE(ABORT, 'skrivskyddad'); END;"
        "CREATE TRIGGER refuse_vision_update BEFORE UPDATE ON settings WHEN NEW.key = 'vision' "
        "BEGIN SELECT RAISE(ABORT, 'skrivskyddad'); END;"));
  }
  const auto result = enable_vision_job(jobs.library.service, jobs.sink, jobs.options);
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().text(), ::testing::HasSubstr("skrivskyddad"));
  ASSERT_EQ(jobs.finished().size(), 1u);
  // The error stored in the finished event is the same text the job returns, and the engine is
  // still restarted last.
  EXPECT_EQ(jobs.finished()[0]["error"], result.error().text());
  EXPECT_EQ(jobs.library.engine->calls().back(), "restart");
}

TEST(ModelProgressReporter, ReportsAtMostEveryIntervalAndAlwaysAFinishedPhase) {
  auto app = std::make_shared<testing::RecordingApp>();
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  // The reporter reads time from the captured now, so the test steps the clock by hand with a 200
  // ms interval.
  ModelProgressReporter reporter(EventSink(app), 200ms, [&] { return now; });
  ModelEntry entry;
  entry.id = "m";
  std::vector<std::uint64_t> reported_at;
  // Blocks every 10 ms; the first is reported, then the first 200 ms or more after it,
  // then the finished phase whenever it comes.
  for (int ms = 0; ms <= 450; ms += 10) {
    now = std::chrono::steady_clock::time_point{} + 1h + std::chrono::milliseconds(ms);
    reporter.report(entry, ModelPhase::Download, static_cast<std::uint64_t>(ms) + 1, 1000);
  }
  reporter.report(entry, ModelPhase::Download, 1000, 1000);
  std::vector<std::uint64_t> done;
  for (const auto& text : app->payloads()) done.push_back(json::parse(text)["done"]);
  EXPECT_EQ(done, (std::vector<std::uint64_t>{1, 201, 401, 1000}));
}

}  // namespace
}  // namespace tavro
