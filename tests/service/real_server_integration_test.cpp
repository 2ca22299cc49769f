// The real llama-server built beside the program, driven through the program's own
// LocalEngine, clients and jobs, with the two tiny random models written at build time
// (testing/tiny-models). Their answers are random word pieces: the tests look at the
// mechanics (arguments, events, stored rows, processes), never at wording. Every wait is
// generous and untimed, so a loaded machine only makes them slower.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/ask/ask.hpp"
#include "core/index/folder_rules.hpp"
#include "core/index/scan.hpp"
#include "core/runtime/devices.hpp"
#include "core/service/local_engine.hpp"
#include "core/service/service.hpp"
#include "tests/support/library_rows.hpp"
#include "tests/support/matchers.hpp"
#include "tests/support/recording_app.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavro {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::Succeeds;

const std::filesystem::path LLAMA_DIR = TAVRO_REAL_LLAMA_DIR;
const std::filesystem::path TINY_MODELS = TAVRO_TINY_MODELS_DIR;
constexpr std::string_view QUESTION = "När ska fakturan betalas?";

// A running process's arguments, or none once it is gone.
std::optional<std::vector<std::string>> arguments_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::string> out;
  for (std::string arg; std::getline(in, arg, '\0');) out.push_back(arg);
  return out;
}

// The processes whose command line names a file under `folder` (the test's own temp
// folder, which only its servers' key files are in).
std::vector<pid_t> processes_using(const std::filesystem::path& folder) {
  std::vector<pid_t> out;
  const std::string marker = folder.string() + "/";
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<pid_t>(std::stol(name));
    const auto args = arguments_of(pid);
    if (!args) continue;
    for (const auto& arg : *args) {
      if (arg.starts_with(marker)) {
        out.push_back(pid);
        break;
      }
    }
  }
  return out;
}

// An application whose events may run a hook on the emitting thread, so that a test
// acts at a known point of a stream (the ask waits in its token callback meanwhile).
class HookedApp : public testing::RecordingApp {
 public:
  std::expected<void, platform::webview::EmitError> emit(std::string_view name,
                                                         std::string payload_json) override {
    std::function<void(const json&)> hook;
    {
      std::lock_guard lock(mutex_);
      hook = hook_;
    }
    if (hook) hook(json::parse(payload_json));
    return RecordingApp::emit(name, std::move(payload_json));
  }
  void on_event(std::function<void(const json&)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }
  // The token events' texts, in order.
  std::vector<std::string> tokens() const {
    std::vector<std::string> out;
    for (const auto& payload : payloads()) {
      const auto event = json::parse(payload);
      if (event["type"] == "token") out.push_back(event["text"]);
    }
    return out;
  }

 private:
  std::mutex mutex_;
  std::function<void(const json&)> hook_;
};

class RealServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // A server's threads spin while they wait for each other: on a loaded machine its
    // default of one thread per core makes every token wait for the slowest of them. One
    // thread each (read from the environment the engine's children inherit) keeps these
    // tests independent of how many cores are free; the arguments stay the program's.
    ::setenv("LLAMA_ARG_THREADS", "1", 1);
    ASSERT_TRUE(std::filesystem::is_regular_file(LLAMA_DIR / LLAMA_SERVER_PROGRAM));
    for (const auto& [model, file] : {std::pair{"embedding.gguf", EMBEDDING_MODEL_FILE},
                                      std::pair{"answer.gguf", GENERATION_MODEL_FILE}}) {
      const auto target = data_ / "models" / file;
      std::filesystem::create_directories(target.parent_path());
      std::filesystem::create_symlink(TINY_MODELS / model, target);
    }
    // As set-up does: the folder beside the program, no llama_dir and no device setting.
    engine_->set_llama_folder(LLAMA_DIR);
    engine_->configure(Settings{std::nullopt, (data_ / "models").string(), std::nullopt, false});
    std::filesystem::create_directory(root());
    ASSERT_THAT(set_root_folder(service_, root()), Succeeds());
  }

  void TearDown() override {
    engine_->shutdown();
    EXPECT_THAT(servers(), IsEmpty());
  }

  std::filesystem::path root() const { return data_ / "rot"; }
  std::filesystem::path temp() const { return data_ / "temp"; }
  std::vector<pid_t> servers() const { return processes_using(temp()); }
  // The running server of a role, found by its key file's name ("embed_", "gen_").
  pid_t server(std::string_view role) const {
    for (const auto pid : servers()) {
      for (const auto& arg : arguments_of(pid).value_or(std::vector<std::string>{})) {
        if (std::filesystem::path(arg).filename().string().starts_with(role)) return pid;
      }
    }
    return 0;
  }

  void index_folder() {
    std::ofstream(root() / "faktura.txt")
        << "Fakturan ska betalas inom 30 dagar.\n\nPriset är 500 kronor per månad.\n";
    std::ofstream(root() / "semester.txt") << "Semester söks senast i mars hos chefen.\n";
    EventSink quiet;
    ASSERT_THAT(scan_and_index(service_, quiet, {}), Succeeds());
  }

  ServiceResult<AnswerPayload> ask(std::string_view question) {
    return ask_question(service_, {std::string(question), {}}, EventSink(app_), {});
  }

  std::int64_t count(const std::string& sql) const { return rows_.count(sql); }

  testing::TempDir data_;
  std::shared_ptr<LocalEngine> engine_ =
      std::make_shared<LocalEngine>(data_ / "temp", data_ / "logs");
  Service service_{data_ / "library.sqlite", engine_, 0ms};
  testing::LibraryRows rows_{service_};
  std::shared_ptr<HookedApp> app_ = std::make_shared<HookedApp>();
};

TEST_F(RealServer, BothServersStartWithTheirArgumentsOnTheProcessorAndAreReady) {
  const auto hardware = engine_->detect_hardware().value();
  EXPECT_TRUE(hardware.llama_found);
  // The CPU build reports no graphics device; its listing still parses to no device.
  EXPECT_THAT(hardware.devices, IsEmpty());
  EXPECT_FALSE(hardware.chosen.has_value());

  ASSERT_THAT(engine_->embedding_client(), Succeeds());
  ASSERT_THAT(engine_->chat_client(), Succeeds());
  const auto status = engine_->engine_status();
  EXPECT_EQ(status.embedding, "ready");
  EXPECT_EQ(status.generation, "ready");
  EXPECT_EQ(status.embedding_device, "processorn");
  EXPECT_EQ(status.generation_device, "processorn");
  EXPECT_EQ(status.message, "");

  for (const bool generation : {false, true}) {
    SCOPED_TRACE(generation ? "generation" : "embedding");
    const auto args = arguments_of(server(generation ? "gen_" : "embed_"));
    ASSERT_TRUE(args.has_value());
    ASSERT_GE(args->size(), 7u);
    const std::string port = (*args)[6];
    const std::string role = generation ? "gen" : "embed";
    std::vector<std::string> expected = {
        (LLAMA_DIR / LLAMA_SERVER_PROGRAM).string(),
        "-m",
        (data_ / "models" / (generation ? GENERATION_MODEL_FILE : EMBEDDING_MODEL_FILE)).string(),
        "--host",
        "127.0.0.1",
        "--port",
        port,
        "--api-key-file",
        (temp() / (role + "_" + port + ".key")).string(),
        "--no-webui",
        "--no-slots",
        "-ngl",
        "0",
        "-c",
        generation ? "8192" : "2048"};
    if (generation) {
      expected.insert(expected.end(), {"--reasoning", "off"});
    } else {
      expected.insert(expected.end(), {"--embedding", "--pooling", "last", "-ub", "2048"});
    }
    expected.insert(expected.end(), {"--device", "none"});
    EXPECT_THAT(*args, ElementsAreArray(expected));
  }
}

TEST_F(RealServer, AScanStoresOneFullVectorPerChunkAndAQuestionStreamsAStoredAnswer) {
  ASSERT_NO_FATAL_FAILURE(index_folder());
  const auto chunks = count("SELECT COUNT(*) FROM chunks");
  EXPECT_GE(chunks, 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM embeddings WHERE length(vector) = 1024 * 4"), chunks);
  EXPECT_EQ(count("SELECT COUNT(*) FROM embeddings"), chunks);
  EXPECT_EQ(count("SELECT COUNT(*) FROM embedding_profiles WHERE dimensions = 1024"), 1);

  const auto payload = ask(QUESTION);
  ASSERT_THAT(payload, Succeeds());
  EXPECT_FALSE(payload->cancelled);
  EXPECT_THAT(payload->sources, Not(IsEmpty()));
  const auto tokens = app_->tokens();
  ASSERT_THAT(tokens, Not(IsEmpty()));
  std::string streamed;
  for (const auto& piece : tokens) streamed += piece;
  EXPECT_EQ(payload->text, streamed);
  EXPECT_GT(payload->completion_tokens, 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE role = 'assistant' AND id = " +
                  std::to_string(payload->message_id)),
            1);
  EXPECT_GE(count("SELECT COUNT(*) FROM message_sources"), 1);
}

TEST_F(RealServer, StopEndsAnAnswerMidStreamAsCancelled) {
  ASSERT_NO_FATAL_FAILURE(index_folder());
  // The stop button is pressed while the first piece is being shown.
  app_->on_event([this](const json& event) {
    if (event["type"] == "token") service_.cancel_answer = true;
  });
  const auto payload = ask(QUESTION);
  ASSERT_THAT(payload, Succeeds());
  EXPECT_TRUE(payload->cancelled);
  ASSERT_EQ(app_->tokens().size(), 1u);
  EXPECT_EQ(payload->text, app_->tokens()[0]);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM answer_stats"), 0);
  // The server is still the same one, ready for the next question.
  EXPECT_EQ(servers().size(), 2u);
}

TEST_F(RealServer, AServerKilledMidAnswerFailsItAndTheNextQuestionStartsANewOne) {
  ASSERT_NO_FATAL_FAILURE(index_folder());
  pid_t killed = 0;
  app_->on_event([&](const json& event) {
    if (event["type"] != "token" || killed != 0) return;
    killed = server("gen_");
    if (killed != 0) ::kill(killed, SIGKILL);
  });
  const auto failed = ask(QUESTION);
  ASSERT_NE(killed, 0);
  EXPECT_FALSE(failed.has_value());
  EXPECT_THAT(app_->tokens(), Not(IsEmpty()));
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 0);

  app_->on_event({});
  const auto answered = ask(QUESTION);
  ASSERT_THAT(answered, Succeeds());
  EXPECT_FALSE(answered->cancelled);
  const pid_t fresh = server("gen_");
  EXPECT_NE(fresh, 0);
  EXPECT_NE(fresh, killed);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 2);
}

TEST_F(RealServer, ShuttingTheEngineDownLeavesNoServerProcess) {
  ASSERT_THAT(engine_->embedding_client(), Succeeds());
  ASSERT_THAT(engine_->chat_client(), Succeeds());
  const auto running = servers();
  ASSERT_EQ(running.size(), 2u);
  engine_->shutdown();
  EXPECT_THAT(servers(), IsEmpty());
  for (const auto pid : running) EXPECT_FALSE(arguments_of(pid).has_value()) << pid;
  // Their key files went with them.
  EXPECT_TRUE(std::filesystem::is_empty(temp()));
}

}  // namespace
}  // namespace tavro
