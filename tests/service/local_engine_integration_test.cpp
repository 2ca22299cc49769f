// The LocalEngine against the stand-in model server: starts, crashes, the processor
// fallback, status while a start runs, configure, restart and shutdown.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "core/service/local_engine.hpp"
#include "tests/support/hostile_server.hpp"
#include "tests/support/matchers.hpp"
#include "tests/support/refusing_spawner.hpp"
#include "tests/support/standin.hpp"
#include "tests/support/wait.hpp"

namespace tavro {
namespace {

using namespace std::chrono_literals;
using testing::HasErrorText;
using ::testing::HasSubstr;
using testing::StandinServer;
using ::testing::StartsWith;
using testing::Succeeds;

// The refusal a role gives once its server has died three times within the crash window; tests
// compare whole messages against it.
constexpr const char* CRASH_TEXT =
    "Modellmotorn har kraschat 3 gånger på kort tid och startas inte om automatiskt. Se "
    "loggen i datamappen (logs/).";

// Start limits of 20 seconds per role and 10 seconds for the device listing; every other limit
// keeps its default.
EngineLimits short_limits() {
  EngineLimits limits;
  limits.embedding_start = 20s;
  limits.generation_start = 20s;
  limits.device_listing = 10s;
  return limits;
}

class EngineIntegration : public ::testing::Test {
 protected:
  EngineIntegration() { engine_.configure(settings()); }

  // A device of nullopt means automatic choice. vision is the flag whose change makes configure
  // stop the running servers.
  Settings settings(std::optional<std::string> device = std::nullopt, bool vision = false) const {
    return Settings{standin_.program().parent_path().string(), standin_.models_dir().string(),
                    std::move(device), vision};
  }

  // How many servers of a role were started: each start makes its own log.
  std::size_t starts(std::string_view prefix) const {
    std::size_t count = 0;
    std::error_code ec;
    // With an error code, a missing folder yields an end iterator and a count of 0 instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator(standin_.logs_dir(), ec)) {
      if (entry.path().filename().string().starts_with(prefix)) ++count;
    }
    return count;
  }

  // Kills the role's running server from outside the engine (found by its key file,
  // which lies in this test's own temp folder).
  void kill_server(std::string_view prefix) const {
    // Scans the command line of every /proc entry for the temp-folder path joined with the prefix.
    // Entries without a readable cmdline read as empty and are skipped.
    const std::string marker = (standin_.temp_dir() / prefix).string();
    int killed = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::ifstream in(entry.path() / "cmdline", std::ios::binary);
      // Reads at most 16 KiB of the NUL-separated arguments; gcount trims the buffer to what was
      // actually read.
      std::string cmdline(16 * 1024, '\0');
      in.read(cmdline.data(), static_cast<std::streamsize>(cmdline.size()));
      cmdline.resize(static_cast<std::size_t>(in.gcount()));
      if (cmdline.find(marker) == std::string::npos) continue;
      // Only matching entries reach stol, and those are process directories named by their pid.
      const auto pid = static_cast<pid_t>(std::stol(entry.path().filename().string()));
      if (::kill(pid, SIGKILL) == 0) ++killed;
    }
    // Exactly one kill, so the role must have exactly one running server whose command line holds
    // the marker.
    ASSERT_EQ(killed, 1);
  }

  // Asks for the embedding client until the engine notices that `old` is dead (the
  // death becomes visible to waitpid a moment after the kill).
  std::expected<std::shared_ptr<EmbeddingClient>, ServiceError> client_after_death(
      const std::shared_ptr<EmbeddingClient>& old) {
    // Up to 250 tries 20 ms apart, about 5 seconds. Returns the first error or the first client
    // other than old; otherwise records a failure and returns old.
    for (int i = 0; i < 250; ++i) {
      auto client = engine_.embedding_client();
      if (!client || *client != old) return client;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "the dead server was never noticed";
    return old;
  }

  StandinServer standin_;
  LocalEngine engine_{standin_.temp_dir(), standin_.logs_dir(), short_limits()};
};

TEST_F(EngineIntegration, TwoCallersOfOneRoleShareOneStart) {
  // A 400 ms load keeps the first start running when the second caller asks, so both must wait on
  // one start.
  standin_.configure({{"load_delay_ms", 400}});
  auto first = std::async(std::launch::async, [&] { return engine_.embedding_client(); });
  auto second = std::async(std::launch::async, [&] { return engine_.embedding_client(); });
  const auto a = first.get();
  const auto b = second.get();
  ASSERT_THAT(a, Succeeds());
  ASSERT_THAT(b, Succeeds());
  // The same client object and a single embed_ log: one start served both callers.
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(starts("embed_"), 1u);
  EXPECT_EQ(starts("gen_"), 0u);
  // The shared client answers a query, so that one start brought up a working server.
  EXPECT_TRUE((*a)->embed_query("fråga").has_value());

  const auto status = engine_.engine_status();
  EXPECT_EQ(status.embedding, "ready");
  EXPECT_EQ(status.generation, "stopped");
  EXPECT_EQ(status.embedding_device, "processorn");
  EXPECT_EQ(status.message, "");
}

// Each of the first two deaths is followed by a fresh start on the next request. The third is
// refused with CRASH_TEXT until restart clears the record.
TEST_F(EngineIntegration, DeathsAreRecordedAndTheThirdStopsRestarts) {
  auto client = engine_.embedding_client();
  ASSERT_THAT(client, Succeeds());
  for (int death = 1; death <= 2; ++death) {
    SCOPED_TRACE(death);
    kill_server("embed_");
    // Until it is asked for its client again, the dead slot still reads ready.
    EXPECT_EQ(engine_.engine_status().embedding, "ready");
    // client_after_death returns as soon as the engine hands out a new client, so each death adds
    // one embed_ log: 2 after the first death, 3 after the second.
    client = client_after_death(*client);
    ASSERT_THAT(client, Succeeds());
    EXPECT_EQ(starts("embed_"), death + 1u);
    EXPECT_TRUE((*client)->embed_query("fråga").has_value());
  }

  kill_server("embed_");
  // The third death within the window is refused, and no server is started for it.
  const auto refused = client_after_death(*client);
  EXPECT_THAT(refused, HasErrorText(CRASH_TEXT));
  EXPECT_EQ(starts("embed_"), 3u) << "no start after the third death";
  // The refusal holds for later requests too, and the status shows error with CRASH_TEXT as its
  // message.
  EXPECT_THAT(engine_.embedding_client(), HasErrorText(CRASH_TEXT));
  auto status = engine_.engine_status();
  EXPECT_EQ(status.embedding, "error");
  EXPECT_EQ(status.message, CRASH_TEXT);

  // restart forgets the deaths and the error. The slot reads stopped with no message, and the next
  // request makes the fourth start.
  engine_.restart();
  status = engine_.engine_status();
  EXPECT_EQ(status.embedding, "stopped");
  EXPECT_EQ(status.message, "");
  EXPECT_THAT(engine_.embedding_client(), Succeeds());
  EXPECT_EQ(starts("embed_"), 4u);
}

TEST_F(EngineIntegration, DeathsOlderThanTheCrashWindowAreForgotten) {
  EngineLimits limits = short_limits();
  limits.crash_window = 0ms;  // every death has aged out by the next request
  LocalEngine engine(standin_.temp_dir(), standin_.logs_dir(), limits);
  engine.configure(settings());
  auto client = engine.embedding_client();
  ASSERT_THAT(client, Succeeds());
  // With a zero window no earlier death ever counts, so all three deaths restart the server, for
  // four starts in all.
  for (int death = 1; death <= 3; ++death) {
    SCOPED_TRACE(death);
    kill_server("embed_");
    auto next = client;
    // Polls like client_after_death, but against this test's own engine.
    for (int i = 0; i < 250 && next && *next == *client; ++i) {
      std::this_thread::sleep_for(20ms);
      next = engine.embedding_client();
    }
    ASSERT_THAT(next, Succeeds());
    ASSERT_NE(*next, *client);
    client = next;
  }
  EXPECT_EQ(starts("embed_"), 4u);
}

TEST_F(EngineIntegration, FailingDeviceFallsBackToTheProcessorWithANote) {
  // The only listed card fails, so the generation server starts once on it and once more on the
  // processor.
  standin_.configure({{"devices",
                       {{{"id", "GPU0"},
                         {"name", "NVIDIA GeForce Testkort"},
                         {"total_mib", 12288},
                         {"free_mib", 11000}}}},
                      {"failing_devices", {"GPU0"}}});
  ASSERT_THAT(engine_.chat_client(), Succeeds());
  EXPECT_EQ(starts("gen_"), 2u) << "once on the card, once on the processor";
  const auto status = engine_.engine_status();
  EXPECT_EQ(status.generation, "ready");
  EXPECT_EQ(status.generation_device, "processorn");
  // The fallback note names the card and becomes the status message, while the slot still reads
  // ready.
  EXPECT_EQ(status.message,
            "Grafikkortet (NVIDIA GeForce Testkort) kunde inte användas, så modellen körs på "
            "processorn och är betydligt långsammare.");

  // An embedding error comes before the generation's note.
  std::filesystem::remove(standin_.models_dir() / testing::EMBEDDING_MODEL_FILE);
  // Removing the embedding model file makes this request fail; its error then leads the status
  // message.
  ASSERT_FALSE(engine_.embedding_client().has_value());
  EXPECT_THAT(engine_.engine_status().message, StartsWith("modellmotorn är inte tillgänglig: "));
}

// Runs each device setting through configure and an embedding start, then checks the device label
// and whether a fallback note appears.
TEST_F(EngineIntegration, DeviceSettingWords) {
  standin_.configure(
      {{"devices", {{{"id", "GPU0"}, {"name", "Kort"}, {"total_mib", 8192}, {"free_mib", 8000}}}}});
  struct Case {
    const char* name;
    std::optional<std::string> device;
    const char* label;
    const char* note_device;  // the device named in the fallback note, if any
  };
  // nullopt and the empty string pick the listed card, whose name becomes the label. CPU in
  // capitals and None pick the processor. A listed id is used and shown as itself.
  const Case cases[] = {
      {"automatic", std::nullopt, "Kort", nullptr},
      {"empty is automatic", "", "Kort", nullptr},
      {"cpu in capitals", "CPU", "processorn", nullptr},
      {"none", "None", "processorn", nullptr},
      {"a listed id", "GPU0", "GPU0", nullptr},
      // Not trimmed: the stand-in refuses " cpu" as a device, so the start falls back.
      {"cpu with a leading blank", " cpu", "processorn", " cpu"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine_.configure(settings(c.device));
    ASSERT_THAT(engine_.embedding_client(), Succeeds());
    const auto status = engine_.engine_status();
    EXPECT_EQ(status.embedding_device, c.label);
    if (c.note_device != nullptr) {
      // The note quotes the device setting in parentheses, here with its leading blank kept.
      EXPECT_THAT(status.message, HasSubstr(std::string("(") + c.note_device + ")"));
    } else {
      EXPECT_EQ(status.message, "");
    }
  }
}

// A missing model file is reported before any process starts. There is no embed_ log, no retry on
// the processor and no device label, even with GPU0 chosen.
TEST_F(EngineIntegration, MissingModelFileFailsAtOnceWithoutARetry) {
  standin_.configure(
      {{"devices", {{{"id", "GPU0"}, {"name", "Kort"}, {"total_mib", 8192}, {"free_mib", 8000}}}}});
  engine_.configure(settings("GPU0"));
  const auto model = standin_.models_dir() / testing::EMBEDDING_MODEL_FILE;
  std::filesystem::remove(model);
  // The whole error text: the unavailable prefix, then the model's full path.
  const std::string text = "modellmotorn är inte tillgänglig: Hittar inte modellfilen " +
                           model.string() + " (kontrollera inställningarna).";
  EXPECT_THAT(engine_.embedding_client(), HasErrorText(text));
  EXPECT_EQ(starts("embed_"), 0u);
  const auto status = engine_.engine_status();
  EXPECT_EQ(status.embedding, "error");
  EXPECT_EQ(status.embedding_device, "");
  EXPECT_EQ(status.message, text);
}

TEST_F(EngineIntegration, FailedStartOnTheProcessorShowsTheServersReason) {
  standin_.configure({{"exit_at_start", {{"code", 1}, {"lines", {"boom"}}}}});
  const auto client = engine_.embedding_client();
  EXPECT_THAT(client,
              HasErrorText(StartsWith("modellmotorn blev inte redo: processen avslutades")));
  EXPECT_THAT(client, HasErrorText(HasSubstr("boom")));
  EXPECT_EQ(starts("embed_"), 1u);
  EXPECT_EQ(engine_.engine_status().embedding, "error");

  // Failed starts are no crashes: every later request tries again.
  for (int i = 0; i < 3; ++i)
    EXPECT_THAT(engine_.embedding_client(), HasErrorText(HasSubstr("boom")));
  // One failed start plus three more tries gives four embed_ logs, and the crash refusal never
  // appears.
  EXPECT_EQ(starts("embed_"), 4u);
}

TEST_F(EngineIntegration, ConfigureDuringAStartStopsWhatThatStartBrings) {
  // An 800 ms load keeps the start running when configure arrives.
  standin_.configure({{"load_delay_ms", 800}});
  auto start = std::async(std::launch::async, [&] { return engine_.embedding_client(); });
  EXPECT_TRUE(testing::wait_until([&] { return starts("embed_") > 0; },
                                  "the embedding server's start has begun"));
  // Turning vision on is a change, so configure stops the server that the running start is
  // bringing up.
  engine_.configure(settings(std::nullopt, /*vision=*/true));

  // The caller of the start still gets its client, but that server is gone.
  const auto client = start.get();
  ASSERT_THAT(client, Succeeds());
  // The returned client's server has been stopped, so its request fails and the slot reads
  // stopped.
  EXPECT_FALSE((*client)->embed_query("fråga").has_value());
  EXPECT_EQ(engine_.engine_status().embedding, "stopped");

  // Clearing the load delay lets the next start finish quickly; it is the second embed_ start.
  standin_.configure({});
  const auto fresh = engine_.embedding_client();
  ASSERT_THAT(fresh, Succeeds());
  EXPECT_TRUE((*fresh)->embed_query("fråga").has_value());
  EXPECT_EQ(starts("embed_"), 2u);
}

TEST_F(EngineIntegration, ConfigureStopsServersOnlyWhenSomethingChanged) {
  auto embedding = engine_.embedding_client();
  auto chat = engine_.chat_client();
  ASSERT_THAT(embedding, Succeeds());
  ASSERT_THAT(chat, Succeeds());

  // Identical settings keep both servers: the same clients come back, and there are still only two
  // starts.
  engine_.configure(settings());
  EXPECT_EQ(*engine_.embedding_client(), *embedding);
  EXPECT_EQ(*engine_.chat_client(), *chat);
  EXPECT_EQ(starts("embed_") + starts("gen_"), 2u);

  // A changed vision flag stops both servers and clears the embedding device label.
  engine_.configure(settings(std::nullopt, /*vision=*/true));
  const auto status = engine_.engine_status();
  EXPECT_EQ(status.embedding, "stopped");
  EXPECT_EQ(status.generation, "stopped");
  EXPECT_EQ(status.embedding_device, "");
  const auto stale = (*embedding)->embed_query("fråga");
  ASSERT_FALSE(stale.has_value());
  // The stale client's server is gone, so its request ends in an HTTP error.
  EXPECT_TRUE(std::holds_alternative<RuntimeError::Http>(stale.error().value));
  // A new chat client, coming from a second generation start.
  EXPECT_NE(*engine_.chat_client(), *chat);
  EXPECT_EQ(starts("gen_"), 2u);
}

TEST_F(EngineIntegration, StatusAnswersWhileAStartRuns) {
  // A 1.5-second load keeps the start running while engine_status is asked.
  standin_.configure({{"load_delay_ms", 1500}});
  std::atomic<bool> done = false;
  auto start = std::async(std::launch::async, [&] {
    auto client = engine_.embedding_client();
    done = true;
    return client;
  });
  EXPECT_TRUE(testing::wait_until([&] { return starts("embed_") > 0; },
                                  "the embedding server's start has begun"));
  // engine_status must not wait for the start: done is still false when it returns.
  const auto status = engine_.engine_status();
  EXPECT_FALSE(done) << "engine_status waited for the start";
  EXPECT_EQ(status.embedding, "stopped") << "a starting slot shows its previous state";
  EXPECT_THAT(start.get(), Succeeds());
  EXPECT_EQ(engine_.engine_status().embedding, "ready");
}

TEST_F(EngineIntegration, ShutdownStopsAStartThatRunsAndStartsNothingAfterwards) {
  // The start is still loading when shutdown is called.
  standin_.configure({{"load_delay_ms", 800}});
  auto start = std::async(std::launch::async, [&] { return engine_.embedding_client(); });
  EXPECT_TRUE(testing::wait_until([&] { return starts("embed_") > 0; },
                                  "the embedding server's start has begun"));
  engine_.shutdown();  // waits for the start, then stops its server

  const auto client = start.get();
  ASSERT_THAT(client, Succeeds());
  // The client the start returned points at the stopped server.
  EXPECT_FALSE((*client)->embed_query("fråga").has_value());
  EXPECT_THAT(engine_.embedding_client(), HasErrorText("Modellmotorn är avstängd."));
  EXPECT_THAT(engine_.chat_client(), HasErrorText("Modellmotorn är avstängd."));
  // restart after shutdown still starts nothing: the request fails and the embed_ log count stays
  // at 1.
  engine_.restart();
  EXPECT_FALSE(engine_.embedding_client().has_value());
  EXPECT_EQ(starts("embed_"), 1u);
  EXPECT_EQ(starts("gen_"), 0u);
  EXPECT_EQ(engine_.engine_status().embedding, "stopped");
  // The key file went with the server.
  EXPECT_TRUE(std::filesystem::is_empty(standin_.temp_dir()));
}

TEST_F(EngineIntegration, StaleKeyFilesGoAndTheRunningServersKeyStays) {
  // One running embedding server leaves exactly one key file in the temp folder.
  ASSERT_THAT(engine_.embedding_client(), Succeeds());
  std::vector<std::string> live;
  for (const auto& entry : std::filesystem::directory_iterator(standin_.temp_dir())) {
    live.push_back(entry.path().filename().string());
  }
  ASSERT_EQ(live.size(), 1u);
  const auto dir = standin_.temp_dir();
  // embed_1.key and gen_65535.key are named like a server's key file, so they are removed;
  // notes.key and gen_x.key do not match that pattern.
  for (const char* name : {"embed_1.key", "gen_65535.key", "notes.key", "gen_x.key"}) {
    std::ofstream(dir / name) << "x";
  }
  // A symlink with a matching name; it is not among the 2 removed and stays in place.
  std::filesystem::create_symlink(dir / "notes.key", dir / "gen_2.key");

  // Two files are removed, and the running server's own key file is kept.
  EXPECT_EQ(engine_.remove_stale_key_files(), 2u);
  for (const auto& name : live) EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
  EXPECT_FALSE(std::filesystem::exists(dir / "embed_1.key"));
  EXPECT_FALSE(std::filesystem::exists(dir / "gen_65535.key"));
  // Not a server's key file: left alone.
  EXPECT_TRUE(std::filesystem::exists(dir / "notes.key"));
  EXPECT_TRUE(std::filesystem::exists(dir / "gen_x.key"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "gen_2.key"));
}

TEST_F(EngineIntegration, ShutdownDuringDeviceDetectionStartsNoServer) {
  standin_.configure({{"list_devices_hang", true}});
  EngineLimits limits = short_limits();
  limits.device_listing = 1s;
  LocalEngine engine(standin_.temp_dir(), standin_.logs_dir(), limits);
  engine.configure(settings());
  auto start = std::async(std::launch::async, [&] { return engine.embedding_client(); });
  // Shut down only once the start is inside device detection.
  const std::string listing = standin_.program().string() + std::string(1, '\0') + "--list-devices";
  const auto listing_runs = [&] {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::ifstream in(entry.path() / "cmdline", std::ios::binary);
      std::string cmdline(16 * 1024, '\0');
      in.read(cmdline.data(), static_cast<std::streamsize>(cmdline.size()));
      cmdline.resize(static_cast<std::size_t>(in.gcount()));
      if (cmdline.find(listing) != std::string::npos) return true;
    }
    return false;
  };
  // Shutdown is called only once the listing process is seen, so it lands inside device detection.
  EXPECT_TRUE(testing::wait_until(listing_runs, "the device listing runs"));
  engine.shutdown();

  // The start ends with the shutdown text, and no embedding server is ever launched.
  EXPECT_THAT(start.get(), HasErrorText("Modellmotorn är avstängd."));
  EXPECT_EQ(starts("embed_"), 0u) << "no server may start once shutdown has begun";
  EXPECT_EQ(engine.engine_status().embedding, "stopped");
}

TEST_F(EngineIntegration, DetectHardwareListsOnceUntilRestart) {
  // Two cards, with the integrated one listed first.
  standin_.configure({{"list_devices_stderr", true},
                      {"devices",
                       {{{"id", "GPU0"},
                         {"name", "Intel(R) UHD Graphics 770"},
                         {"total_mib", 16000},
                         {"free_mib", 8000}},
                        {{"id", "GPU1"},
                         {"name", "Radeon RX Testkort"},
                         {"total_mib", 8192},
                         {"free_mib", 7000}}}}});
  auto info = engine_.detect_hardware().value();
  EXPECT_TRUE(info.llama_found);
  ASSERT_EQ(info.devices.size(), 2u);
  EXPECT_EQ(info.devices[0].name, "Intel(R) UHD Graphics 770");
  ASSERT_TRUE(info.chosen);
  EXPECT_EQ(info.chosen->id, "GPU1") << "a discrete card before integrated graphics";
  EXPECT_EQ(info.min_free_mib, 6500u);

  standin_.configure({});
  EXPECT_EQ(engine_.detect_hardware().value().devices.size(), 2u) << "answered from the cache";
  engine_.restart();
  EXPECT_TRUE(engine_.detect_hardware().value().devices.empty());
}

TEST_F(EngineIntegration, DetectHardwareWithoutTheProgram) {
  // A program folder that does not exist gives no program found, no devices, nothing chosen, and
  // the same minimum free memory as before.
  engine_.configure(Settings{(standin_.temp_dir() / "saknas").string(),
                             standin_.models_dir().string(), std::nullopt, false});
  const auto info = engine_.detect_hardware().value();
  EXPECT_FALSE(info.llama_found);
  EXPECT_TRUE(info.devices.empty());
  EXPECT_FALSE(info.chosen);
  EXPECT_EQ(info.min_free_mib, 6500u);
}

// A device listing or a server this process could not start says nothing of the device:
// the start fails with the shortage, nothing falls back to the processor or is cached,
// and the next start after it runs on the card.
TEST_F(EngineIntegration, AStartShortOfProcessesKeepsTheDevice) {
  standin_.configure(
      {{"devices", {{{"id", "GPU0"}, {"name", "Kort"}, {"total_mib", 8192}, {"free_mib", 8000}}}}});
  // The engine's text for a spawn refused with EAGAIN, which carries EAGAIN's number, 11.
  const std::string shortage =
      "programmet har slut på resurser just nu: kunde inte starta fler trådar eller processer "
      "(felkod 11); inget ändrades, försök igen om en stund";
  // Device listings are spawned with --list-devices as their only argument.
  const auto is_listing = [](const platform::SpawnRequest& request) {
    return request.args == std::vector<std::string>{"--list-devices"};
  };
  const struct Case {
    const char* name;
    bool listing;  // the device listing refused, else the servers
    std::optional<std::string> device;
    const char* label;
  } cases[] = {
      {"the device listing", true, std::nullopt, "Kort"},
      {"the server", false, "GPU0", "GPU0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> refusing{false};
    // While refusing is set, the spawner fails with EAGAIN every spawn whose kind matches the
    // case: the listing in the first case, the servers in the second.
    testing::RefusingSpawner spawner(EAGAIN, [&](const platform::SpawnRequest& request) {
      return refusing && is_listing(request) == c.listing;
    });
    LocalEngine engine(standin_.temp_dir(), standin_.logs_dir(), short_limits(), spawner);
    engine.configure(settings(c.device));
    // The logs folder is shared by both cases, so the count is taken relative to this point.
    const std::size_t before = starts("embed_");
    refusing = true;
    EXPECT_THAT(engine.embedding_client(), HasErrorText(shortage));
    // A single refusal: a spawn shortage says nothing about the device, so no retry on the
    // processor follows.
    EXPECT_EQ(spawner.refusals(), 1) << "tried again on the processor";
    EXPECT_EQ(starts("embed_"), before);
    EXPECT_EQ(engine.engine_status().embedding, "error");
    EXPECT_EQ(engine.engine_status().message, shortage);
    if (c.listing) {
      // The listing's shortage is not cached, so detect_hardware reports it too.
      EXPECT_THAT(engine.detect_hardware(), HasErrorText(shortage));
    }

    refusing = false;
    // Once spawning works again, the start runs on the card: Kort when chosen automatically, or
    // GPU0 when set.
    ASSERT_THAT(engine.embedding_client(), Succeeds());
    EXPECT_EQ(engine.engine_status().embedding_device, c.label);
    EXPECT_EQ(engine.engine_status().message, "");
    // The listing now succeeds and finds the one card.
    EXPECT_EQ(engine.detect_hardware().value().devices.size(), 1u);
  }
}

// Health checks reach the stand-in; model requests go to `stalled` instead, a server
// that accepts them and never answers.
class StallingTransport final : public platform::HttpTransport {
 public:
  explicit StallingTransport(const testing::HostileServer& stalled) : stalled_(stalled) {}
  std::expected<platform::HttpOutcome, platform::HttpError> send(
      const platform::HttpRequest& request, const platform::BodySink& sink,
      const platform::StopCheck& stop) override {
    if (request.url.ends_with("/health"))
      return platform::curl_transport()->send(request, sink, stop);
    auto redirected = request;
    redirected.url = stalled_.url("/v1/stalled");
    return platform::curl_transport()->send(redirected, sink, stop);
  }

 private:
  const testing::HostileServer& stalled_;
};

// For each way of stopping the engine, an embedding request and a chat request hang on the stalled
// server, and the stop must end both with the cancellation error.
TEST(EngineStop, EndsRequestsStalledOnItsServers) {
  struct Case {
    const char* name;
    std::function<void(LocalEngine&, const Settings&)> stop;
  };
  const Case cases[] = {
      {"restart", [](LocalEngine& engine, const Settings&) { engine.restart(); }},
      {"shutdown", [](LocalEngine& engine, const Settings&) { engine.shutdown(); }},
      {"configure with changes",
       [](LocalEngine& engine, Settings settings) {
         // The lambda takes Settings by value, so flipping vision changes a copy; configure then
         // sees a change and stops the servers.
         settings.vision = !settings.vision;
         engine.configure(settings);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandinServer standin;
    // A server whose only step holds each request without ever answering.
    testing::HostileServer stalled({testing::HostileStep::hold()});
    LocalEngine engine(standin.temp_dir(), standin.logs_dir(), short_limits(),
                       platform::system_spawner(), std::make_shared<StallingTransport>(stalled));
    const Settings settings{standin.program().parent_path().string(), standin.models_dir().string(),
                            std::nullopt, false};
    engine.configure(settings);
    auto embedding = engine.embedding_client();
    auto chat = engine.chat_client();
    ASSERT_THAT(embedding, Succeeds());
    ASSERT_THAT(chat, Succeeds());
    // Each request runs on its own thread, because each blocks until the stop ends it.
    auto vectors = std::async(std::launch::async, [&] { return (*embedding)->embed_query("?"); });
    auto reply = std::async(std::launch::async,
                            [&] { return (*chat)->chat_stream({chat_message_user("?")}, {}, {}); });
    // Both model requests must be waiting at the stalled server before the stop is called.
    EXPECT_TRUE(testing::wait_until([&] { return stalled.requests().size() >= 2; },
                                    "both requests reach the stalled server"));

    c.stop(engine, settings);
    const auto text =
        "fel vid anrop till modellmotorn: förfrågan avbröts eftersom modellmotorn stoppades";
    EXPECT_THAT(testing::finish_or_stop(vectors, stalled), HasErrorText(text));
    EXPECT_THAT(testing::finish_or_stop(reply, stalled), HasErrorText(text));
  }
}

}  // namespace
}  // namespace tavro
