// The real ServerProcess against the stand-in model server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "core/runtime/client.hpp"
#include "core/runtime/server.hpp"
#include "tests/support/matchers.hpp"
#include "tests/support/standin.hpp"

namespace tavro {
namespace {

using namespace std::chrono_literals;
using testing::FailsWith;
using testing::HasErrorText;
using testing::StandinServer;

// Uses lstat, so a link is reported as itself rather than as its target. The mask keeps the
// permission bits together with setuid, setgid and sticky, so 0600 means exactly owner read and
// write.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(ServerProcessIntegration, StartsBecomesHealthyAndStopsCleanly) {
  StandinServer standin;
  // With a load delay the health endpoint answers 503 at first, and the poll must keep going
  // through those answers.
  standin.configure({{"load_delay_ms", 400}});
  const mode_t old_umask = ::umask(0);  // the files must be private whatever the umask
  auto process = start_server(standin.params(false), false);
  ::umask(old_umask);
  ASSERT_TRUE(process) << process.error().text();

  EXPECT_TRUE(server_alive(*process));
  EXPECT_EQ(process->api_key().size(), 64u);
  EXPECT_THAT(process->api_key(), ::testing::MatchesRegex("[0-9a-f]+"));
  // Files are named from a role prefix and the port: with port 5000 the key is embed_5000.key in
  // the temp folder and the log is embed_5000.log in the logs folder, and params(true) gives gen_
  // instead.
  const auto stem = "embed_" + std::to_string(process->port());
  EXPECT_EQ(process->key_path(), standin.temp_dir() / (stem + ".key"));
  EXPECT_EQ(process->log_path(), standin.logs_dir() / (stem + ".log"));
  EXPECT_EQ(mode_of(process->key_path()), 0600u);
  EXPECT_EQ(mode_of(process->log_path()), 0600u);
  std::ifstream key(process->key_path(), std::ios::binary);
  // Reads up to 100 bytes and shrinks the string to what was read, so any trailing byte after the
  // key would make the comparison fail.
  std::string stored(100, '\0');
  key.read(stored.data(), static_cast<std::streamsize>(stored.size()));
  stored.resize(static_cast<std::size_t>(key.gcount()));
  EXPECT_EQ(stored, process->api_key());  // no line end

  // The health poll went on through the 503s of the load delay, without the key.
  const auto health = standin.requests_to("/health");
  // At least two requests shows that polling went on past the first 503.
  ASSERT_GE(health.size(), 2u);
  for (const auto& request : health) {
    EXPECT_THAT(request["headers"].dump(), ::testing::Not(::testing::HasSubstr("Authorization")));
  }

  const pid_t pid = process->child().pid();
  const auto key_path = process->key_path();
  const auto log_path = process->log_path();
  stop_server_process(*process);
  // Signal 0 only probes the pid, and an unreaped zombie would still answer, so -1 needs the wait
  // to have happened.
  EXPECT_EQ(::kill(pid, 0), -1);  // killed and reaped
  EXPECT_FALSE(std::filesystem::exists(key_path));
  EXPECT_TRUE(std::filesystem::exists(log_path));
  EXPECT_FALSE(server_alive(*process));
  stop_server_process(*process);  // a second stop does nothing
}

TEST(ServerProcessIntegration, DroppingTheProcessStopsIt) {
  StandinServer standin;
  pid_t pid = 0;
  std::filesystem::path key_path;
  {
    // The process lives only in this block. Its destruction must kill the child and remove the key
    // file, which is checked after the block.
    auto process = start_server(standin.params(true), false);
    ASSERT_TRUE(process) << process.error().text();
    pid = process->child().pid();
    key_path = process->key_path();
    // rfind from position 0 is a starts-with check: a generation server's key file begins with
    // gen_.
    EXPECT_EQ(key_path.filename().string().rfind("gen_", 0), 0u);
  }
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_FALSE(std::filesystem::exists(key_path));
}

TEST(ServerProcessIntegration, ServerThatExitsAtOnceIsReportedWithItsLogTail) {
  StandinServer standin;
  standin.configure({{"exit_at_start",
                      {{"code", 1},
                       {"lines",
                        {"llama_model_load: error loading model: bad magic",
                         "main: exiting due to model loading error"}}}}});
  auto params = standin.params(false);
  params.limit = 60s;  // the exit is noticed at the next poll, not at the limit
  auto process = start_server(params, false);
  ASSERT_THAT(process, FailsWith<RuntimeError::NotReady>());
  // The NotReady alternative carries the reason and the log tail separately.
  const auto& error = std::get<RuntimeError::NotReady>(process.error().value);
  EXPECT_EQ(error.reason, "processen avslutades (exit code: 1)");
  // The tail ends with the two lines the server printed, each closed by a line feed.
  EXPECT_THAT(error.log_tail,
              ::testing::EndsWith("llama_model_load: error loading model: bad magic\n"
                                  "main: exiting due to model loading error\n"));
  EXPECT_TRUE(std::filesystem::is_empty(standin.temp_dir()));   // no key file left
  EXPECT_FALSE(std::filesystem::is_empty(standin.logs_dir()));  // the log stays
}

TEST(ServerProcessIntegration, ServerKilledBySignalShowsTheSignal) {
  StandinServer standin;
  // A start killed by signal 9 reports the number together with the signal's name.
  standin.configure({{"exit_at_start", {{"signal", 9}}}});
  auto process = start_server(standin.params(false), false);
  ASSERT_THAT(process, FailsWith<RuntimeError::NotReady>());
  EXPECT_EQ(std::get<RuntimeError::NotReady>(process.error().value).reason,
            "processen avslutades (signal: 9 (SIGKILL))");
}

TEST(ServerProcessIntegration, NoHealthyAnswerWithinTheLimit) {
  StandinServer standin;
  standin.configure({{"never_healthy", true}});
  auto params = standin.params(false);
  params.limit = 1s;
  auto process = start_server(params, false);
  ASSERT_THAT(process, FailsWith<RuntimeError::NotReady>());
  // The text starts with the reason and a line feed, then the log tail, which holds a line the
  // server wrote while it never turned healthy.
  EXPECT_THAT(
      process,
      HasErrorText(::testing::StartsWith("modellmotorn blev inte redo: ingen respons inom 1 s\n")));
  EXPECT_THAT(process, HasErrorText(::testing::HasSubstr("main: server is listening on")));
  EXPECT_TRUE(std::filesystem::is_empty(standin.temp_dir()));
}

TEST(ServerProcessIntegration, CommandLinesTheStandinAccepts) {
  StandinServer standin;
  // The projector file must exist for the vision case to start with it.
  standin.add_model_file(std::string(VISION_PROJECTOR_FILE));
  standin.configure(
      {{"devices",
        {{{"id", "GPU0"}, {"name", "Test Card"}, {"total_mib", 12282}, {"free_mib", 11138}},
         {{"id", "GPU1"}, {"name", "Broken Card"}, {"total_mib", 8192}, {"free_mib", 8192}}}},
       {"failing_devices", {"GPU1"}}});
  struct Case {
    const char* name;
    bool generation;
    std::optional<std::string> device;
    bool vision;
    bool force_cpu;
    std::string failure;  // empty: starts
  };
  // A device the server does not know fails at start with exit code 1, but the same unknown device
  // starts when force_cpu is set, since the device is then not used. GPU1 is configured to fail on
  // load.
  const Case cases[] = {
      {"embedding on a device", false, "GPU0", false, false, ""},
      {"generation with vision and projector", true, "GPU0", true, false, ""},
      {"forced to the processor", true, "GPU9", false, true, ""},
      {"unknown device", false, "GPU9", false, false, "processen avslutades (exit code: 1)"},
      {"device that fails to load", true, "GPU1", false, false,
       "processen avslutades (exit code: 1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto params = standin.params(c.generation);
    params.config.device_id = c.device;
    params.config.vision = c.vision;
    auto process = start_server(params, c.force_cpu);
    if (c.failure.empty()) {
      EXPECT_TRUE(process) << process.error().text();
    } else {
      ASSERT_THAT(process, FailsWith<RuntimeError::NotReady>());
      EXPECT_EQ(std::get<RuntimeError::NotReady>(process.error().value).reason, c.failure);
    }
  }
}

TEST(ServerProcessIntegration, MissingProgramIsASpawnError) {
  StandinServer standin;
  auto params = standin.params(false);
  params.config.program = standin.temp_dir() / "no-such-llama-server";
  // A missing program gives the spawn error with the system's text for a missing file.
  EXPECT_THAT(start_server(params, false),
              HasErrorText("kunde inte starta modellmotorn: filen eller mappen finns inte"));
}

TEST(ServerProcessIntegration, ProxyFromTheEnvironmentIsNeverUsed) {
  // A proxy that does not exist: any request sent through it would fail.
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
  ::setenv("ALL_PROXY", "http://127.0.0.1:9", 1);
  StandinServer standin;
  auto params = standin.params(false);
  params.limit = 5s;
  auto process = start_server(params, false);
  // Both the health poll inside start_server and the client request below must bypass the proxy
  // variables for this test to pass.
  EXPECT_TRUE(process);
  if (process) {
    ServerEmbeddingClient client(process->port(), process->api_key(), default_embedding_profile());
    EXPECT_TRUE(client.embed_documents({"genom ingen proxy"}));
  }
  // The variables are removed at the end so later tests in the same process do not see them.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "ALL_PROXY"}) ::unsetenv(name);
}

}  // namespace
}  // namespace tavro
