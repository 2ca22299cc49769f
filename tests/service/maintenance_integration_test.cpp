// Clearing the temporary files while the stand-in model server runs or is starting:
// its key and log stay, everything else of logs/ and temp/ goes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "core/service/local_engine.hpp"
#include "core/service/maintenance.hpp"
#include "tests/support/matchers.hpp"
#include "tests/support/standin.hpp"
#include "tests/support/wait.hpp"

namespace tavro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::StandinServer;
using testing::Succeeds;

class ClearTempFiles : public ::testing::Test {
 protected:
  ClearTempFiles() {
    engine_.configure(Settings{standin_.program().parent_path().string(),
                               standin_.models_dir().string(), std::nullopt, false});
    fs::create_directories(standin_.logs_dir());
    fs::create_directories(standin_.temp_dir());
    // A dead server's files and a stray temporary file: these go.
    std::ofstream(standin_.logs_dir() / "embed_1.log") << "gammal";
    std::ofstream(standin_.temp_dir() / "embed_1.key") << "nyckel";
    std::ofstream(standin_.temp_dir() / "utkast.tmp") << "x";
  }

  fs::path library() const { return standin_.temp_dir().parent_path() / "library.sqlite"; }

  // The names in a folder.
  std::vector<std::string> files(const fs::path& folder) const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  StandinServer standin_;
  LocalEngine engine_{standin_.temp_dir(), standin_.logs_dir()};
};

TEST_F(ClearTempFiles, RunningServerKeepsItsKeyAndLog) {
  const auto client = engine_.embedding_client();
  ASSERT_THAT(client, Succeeds());
  const auto prefixes = engine_.server_file_prefixes();
  ASSERT_EQ(prefixes.size(), 1u);
  const std::string stem = prefixes[0];  // "embed_{port}."

  const auto cleared = clear_temp_files(library(), engine_);
  ASSERT_THAT(cleared, Succeeds());
  EXPECT_EQ(cleared->files, 2u);  // embed_1.log and utkast.tmp; key files stay while running
  EXPECT_THAT(files(standin_.logs_dir()), ::testing::ElementsAre(stem + "log"));
  EXPECT_THAT(files(standin_.temp_dir()),
              ::testing::UnorderedElementsAre(stem + "key", "embed_1.key"));
  EXPECT_TRUE((*client)->embed_query("fråga").has_value());

  engine_.restart();
  EXPECT_TRUE(engine_.server_file_prefixes().empty());
  // Both stopped: the old server's log and every key file go.
  EXPECT_EQ(clear_temp_files(library(), engine_).value().files, 2u);
  EXPECT_TRUE(files(standin_.temp_dir()).empty());
  EXPECT_TRUE(files(standin_.logs_dir()).empty());
}

TEST_F(ClearTempFiles, StartUnderWayKeepsItsKeyAndLog) {
  standin_.configure({{"load_delay_ms", 1500}});
  auto start = std::async(std::launch::async, [&] { return engine_.embedding_client(); });
  const auto started = [&] {
    for (const auto& name : files(standin_.logs_dir())) {
      if (name != "embed_1.log") return true;
    }
    return false;
  };
  EXPECT_TRUE(testing::wait_until(started, "the server's start has begun"));
  ASSERT_EQ(engine_.engine_status().embedding, "stopped");  // key files not spared by status

  // The start's port is not known yet, so every file of its role is spared meanwhile.
  const auto cleared = clear_temp_files(library(), engine_);
  ASSERT_THAT(cleared, Succeeds());
  EXPECT_EQ(cleared->files, 1u);  // utkast.tmp
  EXPECT_EQ(files(standin_.logs_dir()).size(), 2u);
  EXPECT_EQ(files(standin_.temp_dir()).size(), 2u);

  const auto client = start.get();
  ASSERT_THAT(client, Succeeds());
  EXPECT_TRUE((*client)->embed_query("fråga").has_value());
}

}  // namespace
}  // namespace tavro
