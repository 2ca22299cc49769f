/*
 * Tests the launch side of the model server without starting one. build_server_spec checks the
 * model and projector files and yields a spec, server_arguments turns that spec plus a port and
 * key path into the command line, and spawn_llama_server writes the key file and hands the spec to
 * a Spawner. Further tests cover read_log_tail, hex_encode and write_private_file, and then
 * wait_until_healthy runs against a scripted child and a transport that replays status and body
 * pairs.
 */
#include "core/runtime/server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>

#include "tests/support/descriptor_limit.hpp"
#include "tests/support/failing_looks.hpp"
#include "tests/support/matchers.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavro {
namespace {

using testing::FailsWith;
using testing::HasErrorText;
using testing::TempDir;

// Paths relative to the models folder. SetUp creates both, so a spec can be built for either role.
constexpr const char* EMBED_FILE = "qwen3-embedding/Qwen3-Embedding-0.6B-Q8_0.gguf";
constexpr const char* GEN_FILE = "gemma-4-e4b/gemma-4-E4B_q4_0-it.gguf";

class ServerSpecTest : public ::testing::Test {
 protected:
  // config.program points to a path where nothing is created, so building a spec succeeds without
  // the program existing.
  void SetUp() override {
    touch(EMBED_FILE);
    touch(GEN_FILE);
    config.program = dir / "llama" / "llama-server";
    config.models_dir = (dir / "models").string();
  }
  // Creates parent folders as needed and writes a short non-empty body, so the model check sees a
  // regular file.
  void touch(const std::string& relative) {
    const auto path = dir / "models" / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "GGUF";
  }
  std::string model(const char* file) const { return (dir / "models" / file).string(); }

  TempDir dir;
  EngineConfig config;
};

TEST_F(ServerSpecTest, CommandLines) {
  struct Case {
    const char* name;
    bool generation;
    std::optional<std::string> device;
    bool vision;
    bool projector;
    bool force_cpu;
    std::vector<std::string> tail;  // the arguments after "-c", N
  };
  // Vision without a projector file still builds, just without --mmproj, and a projector file is
  // ignored when vision is off. In every case here, embedding adds its pooling arguments and
  // generation turns reasoning off.
  const Case cases[] = {
      {"embedding on the processor",
       false,
       std::nullopt,
       false,
       false,
       false,
       {"--embedding", "--pooling", "last", "-ub", "2048", "--device", "none"}},
      {"embedding on a device",
       false,
       "CUDA0",
       false,
       false,
       false,
       {"--embedding", "--pooling", "last", "-ub", "2048", "--device", "CUDA0"}},
      {"generation forced to the processor",
       true,
       "CUDA0",
       false,
       false,
       true,
       {"--reasoning", "off", "--device", "none"}},
      {"vision with a projector",
       true,
       "Vulkan1",
       true,
       true,
       false,
       {"--reasoning", "off", "--mmproj", "", "--device", "Vulkan1"}},
      {"vision without a projector",
       true,
       std::nullopt,
       true,
       false,
       false,
       {"--reasoning", "off", "--device", "none"}},
      {"projector present but vision off",
       true,
       std::nullopt,
       false,
       true,
       false,
       {"--reasoning", "off", "--device", "none"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The projector is removed and recreated for each case, so one case's file cannot leak into
    // the next.
    const auto projector = dir / "models" / std::string(VISION_PROJECTOR_FILE);
    std::filesystem::remove(projector);
    if (c.projector) touch(std::string(VISION_PROJECTOR_FILE));
    config.device_id = c.device;
    config.vision = c.vision;
    const std::uint32_t context = c.generation ? 8192 : 2048;
    auto launch =
        build_server_spec(dir / "temp", dir / "logs", config, c.generation ? GEN_FILE : EMBED_FILE,
                          c.generation, context, c.force_cpu);
    ASSERT_TRUE(launch) << launch.error().text();
    // Layers go to the device (-ngl 99 and --device with the id) only when a device is set and not
    // forced off. Otherwise the line has -ngl 0 and --device none, even with a device id set.
    const bool on_device = c.device && !c.force_cpu;
    std::vector<std::string> expected = {"-m",
                                         model(c.generation ? GEN_FILE : EMBED_FILE),
                                         "--host",
                                         "127.0.0.1",
                                         "--port",
                                         "52144",
                                         "--api-key-file",
                                         (dir / "temp" / "x.key").string(),
                                         "--no-webui",
                                         "--no-slots",
                                         "-ngl",
                                         on_device ? "99" : "0",
                                         "-c",
                                         std::to_string(context)};
    // An empty entry in a case's tail stands for the projector's absolute path.
    for (auto arg : c.tail) expected.push_back(arg.empty() ? projector.string() : arg);
    // Port and key path are passed here apart from the spec: with 52144 and x.key, they land after
    // --port and --api-key-file.
    EXPECT_EQ(server_arguments(*launch, 52144, dir / "temp" / "x.key"), expected);
  }
}

TEST_F(ServerSpecTest, MissingModelOrFolderInItsPlaceIsUnavailable) {
  // A folder named like the model file counts as missing, the same as an absent file.
  std::filesystem::create_directories(dir / "models" / "folder.gguf");
  for (const char* file : {"nope/missing.gguf", "folder.gguf"}) {
    SCOPED_TRACE(file);
    auto launch = build_server_spec(dir / "temp", dir / "logs", config, file, false, 2048, false);
    EXPECT_THAT(launch, HasErrorText("Hittar inte modellfilen " + model(file) +
                                     " (kontrollera inställningarna)."));
  }
  // StartParams in order: temp folder, logs folder, config, model file, generation flag, context
  // size and time limit. start_server puts its own prefix before the same missing-file text.
  StartParams params{dir / "temp", dir / "logs",           config, "nope/missing.gguf", false,
                     2048,         std::chrono::seconds(1)};
  EXPECT_THAT(start_server(params, false),
              HasErrorText("modellmotorn är inte tillgänglig: Hittar inte modellfilen " +
                           model("nope/missing.gguf") + " (kontrollera inställningarna)."));
}

// A look at the model or the projector this process lacked the memory or descriptors
// for says nothing of them: no start at all, rather than "not found" or a server
// without its projector; a look failing for the file's own fault reads as before.
TEST_F(ServerSpecTest, ALookThisProcessLackedTheResourcesForStartsNothing) {
  touch(std::string(VISION_PROJECTOR_FILE));
  config.vision = true;
  const std::string projector = model(VISION_PROJECTOR_FILE.data());
  struct Case {
    const char* name;
    std::string failing;
    int code;
    std::string error;  // empty: a launch, with the projector when `mmproj`
    bool mmproj;
  };
  const std::string missing =
      "Hittar inte modellfilen " + model(GEN_FILE) + " (kontrollera inställningarna).";
  const std::string memory_short =
      "programmet har slut på resurser just nu: slut på minne (felkod 12); inget ändrades, "
      "försök igen om en stund";
  // ENOMEM on either file, and ENFILE on the projector, stop the build with the resource message.
  // EIO on the model reads as missing, EACCES on the projector builds a spec without it, and with
  // no failure the projector is used.
  const Case cases[] = {
      {"model, out of memory", model(GEN_FILE), ENOMEM, memory_short, false},
      {"model, its drive failing", model(GEN_FILE), EIO, missing, false},
      {"projector, out of memory", projector, ENOMEM, memory_short, false},
      {"projector, the system out of descriptors", projector, ENFILE,
       "programmet har slut på resurser just nu: för många öppna filer (felkod 23); inget "
       "ändrades, försök igen om en stund",
       false},
      {"projector, refused", projector, EACCES, "", false},
      {"projector, there", "", 0, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FailingLooks looks;
    if (c.code != 0) looks.fail(c.failing, c.code);
    const auto launch =
        build_server_spec(dir / "temp", dir / "logs", config, GEN_FILE, true, 8192, false);
    if (c.error.empty()) {
      ASSERT_TRUE(launch);
      EXPECT_EQ(launch->mmproj.has_value(), c.mmproj);
    } else {
      EXPECT_THAT(launch, HasErrorText(c.error));
    }
  }
  // Through start_server, the same projector ENOMEM must come back as Unavailable.
  testing::FailingLooks looks;
  looks.fail(projector, ENOMEM);
  StartParams params{dir / "temp", dir / "logs",           config, GEN_FILE, true,
                     8192,         std::chrono::seconds(1)};
  EXPECT_THAT(start_server(params, false), FailsWith<RuntimeError::Unavailable>())
      << "so the engine does not try again on the processor";
}

// A spawner that refuses, as a full process table would.
class FailingSpawner : public platform::Spawner {
 public:
  std::expected<std::unique_ptr<platform::Child>, std::error_code> spawn(
      const platform::SpawnRequest&) override {
    return std::unexpected(std::error_code(EAGAIN, std::system_category()));
  }
};

// The spawner refuses after the spec is built. The temp folder must end empty, so no key file
// outlives the failed start.
TEST_F(ServerSpecTest, FailedSpawnIsSpawnAndLeavesNoKeyFile) {
  auto launch =
      build_server_spec(dir / "temp", dir / "logs", config, EMBED_FILE, false, 2048, false);
  ASSERT_TRUE(launch);
  FailingSpawner spawner;
  auto process = spawn_llama_server(*launch, spawner);
  EXPECT_THAT(process, FailsWith<RuntimeError::Spawn>());
  EXPECT_THAT(process,
              HasErrorText("kunde inte starta modellmotorn: kunde inte starta fler trådar eller "
                           "processer"));
  EXPECT_TRUE(std::filesystem::is_empty(dir / "temp"));
}

TEST_F(ServerSpecTest, KeyFileThatCannotBeWrittenWholeIsNotLeftBehind) {
  auto launch =
      build_server_spec(dir / "temp", dir / "logs", config, EMBED_FILE, false, 2048, false);
  ASSERT_TRUE(launch);
  std::filesystem::create_directories(dir / "temp");
  // A file-size limit below the key's 64 characters: the write stops part-way, as on a
  // full disk.
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // Ignoring SIGXFSZ makes a write past the limit fail with an error instead of killing the test
  // process.
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old_limit;
  small.rlim_cur = 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  FailingSpawner spawner;
  // The limit and the handler are restored right after this call, before any check that could end
  // the test early.
  auto process = spawn_llama_server(*launch, spawner);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  // Whether the key write or the spawner fails first, the result is a Spawn error and no partial
  // key file stays.
  EXPECT_THAT(process, FailsWith<RuntimeError::Spawn>());
  EXPECT_TRUE(std::filesystem::is_empty(dir / "temp"));
}

TEST_F(ServerSpecTest, FoldersThatCannotBeCreatedAreSpawnErrors) {
  // A plain file where the temp folder's parent should be makes folder creation fail. Building the
  // spec still succeeds, so the folders are only needed at spawn.
  std::ofstream(dir / "blocker") << "a file where a folder should be";
  auto launch = build_server_spec(dir / "blocker" / "temp", dir / "logs", config, EMBED_FILE, false,
                                  2048, false);
  ASSERT_TRUE(launch);
  EXPECT_THAT(spawn_llama_server(*launch), FailsWith<RuntimeError::Spawn>());
}

TEST(ReadLogTail, Cases) {
  std::string hundred;
  for (int i = 1; i <= 100; ++i) hundred += "line " + std::to_string(i) + "\n";
  std::string expected_hundred;
  for (int i = 90; i <= 100; ++i) expected_hundred += "line " + std::to_string(i) + "\n";
  struct Case {
    const char* name;
    std::string log;
    std::string tail;
  };
  // Line feeds and carriage returns are kept as written. A log that is not UTF-8 gives empty text,
  // as do an empty log and a missing one.
  const Case cases[] = {
      {"five lines", "a\nb\nc\nd\ne", "a\nb\nc\nd\ne"},
      {"ends with a line feed", "a\nb\n", "a\nb\n"},
      {"carriage returns stay", "a\r\nb\r\n", "a\r\nb\r\n"},
      {"hundred lines give the last twelve pieces", hundred, expected_hundred},
      {"not UTF-8", "ok\n\xff\n", ""},
      {"empty", "", ""},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(dir / "x.log", std::ios::binary | std::ios::trunc) << c.log;
    EXPECT_EQ(read_log_tail(dir / "x.log"), c.tail);
  }
  // Unlike a missing log, a log that exists but cannot be opened gives a message naming the cause
  // rather than empty text, as the next check shows.
  EXPECT_EQ(read_log_tail(dir / "missing.log"), "");
  // Out of descriptors for real: the log was written all the same, and is not empty.
  EXPECT_EQ(testing::report_from_child(0, [&] { return read_log_tail(dir / "x.log"); }),
            "(loggen kunde inte läsas: för många öppna filer (felkod 24))");
}

TEST(HexEncode, LowerCaseWithLeadingZeros) {
  // Each byte becomes two lower-case digits with its leading zero kept, so 0x0f gives 0f, and no
  // bytes give an empty string.
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(hex_encode(bytes), "000fa0ff");
  EXPECT_EQ(hex_encode({}), "");
}

}  // namespace
}  // namespace tavro

namespace tavro {
namespace {

TEST(WritePrivateFile, ModeIs0600AndLinksAreRefused) {
  testing::TempDir dir;
  // With the umask cleared, the resulting mode comes from write_private_file alone.
  const mode_t old_umask = ::umask(0);
  std::ofstream(dir / "old.key") << "a much longer old content";
  // An existing file with mode 0666 and 25 bytes must end at 0600 and exactly 3 bytes: permissions
  // are tightened and the old content is cut off.
  std::filesystem::permissions(dir / "old.key", std::filesystem::perms(0666));
  ASSERT_TRUE(write_private_file(dir / "old.key", "abc"));
  ::umask(old_umask);
  EXPECT_EQ(std::filesystem::status(dir / "old.key").permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0600));
  EXPECT_EQ(std::filesystem::file_size(dir / "old.key"), 3u);

  std::ofstream(dir / "target") << "keep";
  std::filesystem::create_symlink(dir / "target", dir / "link.key");
  // A link at the key path is refused with ELOOP, and its target keeps its 4 bytes.
  auto written = write_private_file(dir / "link.key", "abc");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().value(), ELOOP);
  EXPECT_EQ(std::filesystem::file_size(dir / "target"), 4u);
}

}  // namespace
}  // namespace tavro

namespace tavro {
namespace {

// A child that runs until told otherwise.
class FakeChild : public platform::Child {
 public:
  // Empty while the child runs. Setting it makes try_wait report that exit, and kill_and_wait
  // returns it.
  std::optional<platform::ExitStatus> exit;
  bool killed = false;
  pid_t pid() const override { return 999999; }
  std::expected<std::optional<platform::ExitStatus>, std::error_code> try_wait() override {
    return exit;
  }
  std::optional<platform::ExitStatus> kill_and_wait() override {
    killed = true;
    return exit;
  }
  platform::UniqueFd take_stdout() override { return {}; }
  platform::UniqueFd take_stderr() override { return {}; }
};

// Health answers in the order given, then the last one again.
class HealthTransport : public platform::HttpTransport {
 public:
  std::vector<std::pair<long, std::string>> answers;
  std::size_t asked = 0;
  std::expected<platform::HttpOutcome, platform::HttpError> send(
      const platform::HttpRequest& request, const platform::BodySink& sink,
      const platform::StopCheck&) override {
    EXPECT_EQ(request.total_timeout, std::chrono::milliseconds(2000));
    EXPECT_TRUE(request.headers.empty());
    EXPECT_TRUE(request.no_proxy);
    // asked counts every request, and min keeps the index on the last answer, so answers must not
    // be empty. With four answers, the fifth and later requests reuse the fourth.
    const auto& [status, body] = answers[std::min(asked++, answers.size() - 1)];
    if (status == 0) return std::unexpected(platform::HttpError{"Couldn't connect to server"});
    if (!body.empty()) sink(status, body);
    return platform::HttpOutcome{status, false};
  }
};

TEST(WaitUntilHealthy, OnlyA200WithOkEndsThePoll) {
  testing::TempDir dir;
  auto child = std::make_unique<FakeChild>();
  ServerProcess process(std::move(child), "k", dir / "x.log", dir / "x.key", 1, false);
  HealthTransport transport;
  transport.answers = {{0, ""},
                       {503, R"({"error":{"code":503,"message":"Loading model"}})"},
                       {200, R"({"status":"loading"})"},
                       {200, R"({"status":"ok"})"}};
  // A failed connection, a 503 and a 200 whose status is loading all keep the poll going. Only the
  // fourth answer, 200 with status ok, ends it.
  EXPECT_TRUE(wait_until_healthy(process, std::chrono::seconds(30), transport));
  EXPECT_EQ(transport.asked, 4u);
}

TEST(WaitUntilHealthy, ExitOfTheChildEndsThePollAtOnce) {
  testing::TempDir dir;
  std::ofstream(dir / "x.log") << "one\ntwo\n";
  auto child = std::make_unique<FakeChild>();
  // The child has already died by signal 11 before the first poll.
  child->exit = platform::ExitStatus{platform::ExitStatus::Kind::Signaled, 11};
  ServerProcess process(std::move(child), "k", dir / "x.log", dir / "x.key", 1, false);
  HealthTransport transport;
  transport.answers = {{503, ""}};
  auto healthy = wait_until_healthy(process, std::chrono::seconds(30), transport);
  EXPECT_THAT(healthy, HasErrorText("modellmotorn blev inte redo: processen avslutades (signal: 11 "
                                    "(SIGSEGV))\none\ntwo\n"));
  // No request was sent: the exit is seen before any health call, and the message carries the
  // reason followed by the log content.
  EXPECT_EQ(transport.asked, 0u);
}

}  // namespace
}  // namespace tavro
