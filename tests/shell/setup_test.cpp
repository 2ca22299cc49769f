// Set-up without the window: the data folder, the stored settings with their
// environment fallbacks, and shut-down.
#include "shell/setup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <map>
#include <system_error>
#include <thread>

#include "core/index/documents.hpp"
#include "core/watch/watching.hpp"
#include "tests/support/descriptor_limit.hpp"
#include "platform/process/start_thread.hpp"
#include "shell/opener.hpp"
#include "tests/support/library.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavro::shell {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

EnvironmentLookup environment_of(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const char* name) -> std::optional<std::string> {
    auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

class SetupTest : public ::testing::Test {
 protected:
  SetupInputs inputs_for(std::map<std::string, std::string> environment) const {
    SetupInputs inputs;
    inputs.args = {"--data-dir", data_dir().string()};
    environment.emplace("HOME", home_.path().string());
    inputs.environment = environment_of(std::move(environment));
    inputs.executable = home_ / "opt" / "tavro";
    inputs.user_folders = [] {
      return platform::UserFolders{"/h/Skrivbord", std::nullopt, "/h/Hämtat"};
    };
    return inputs;
  }
  std::filesystem::path data_dir() const { return home_ / "data" / "tavro"; }

  Settings stored(const SetupInputs& inputs) const {
    auto service = build_service(inputs);
    if (!service) throw std::runtime_error(service.error());
    auto settings = load_settings(**service);
    if (!settings) throw std::runtime_error(settings.error().text());
    return *settings;
  }

  testing::TempDir home_;
};

TEST_F(SetupTest, DefaultDataFolderFollowsXdg) {
  EXPECT_EQ(default_data_folder(environment_of({{"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}})),
            std::filesystem::path("/x/tavro"));
  EXPECT_EQ(default_data_folder(environment_of({{"HOME", "/h"}})),
            std::filesystem::path("/h/.local/share/tavro"));
  // A relative XDG_DATA_HOME is invalid by the XDG rules.
  EXPECT_EQ(default_data_folder(environment_of({{"XDG_DATA_HOME", "x"}, {"HOME", "/h"}})),
            std::filesystem::path("/h/.local/share/tavro"));
  EXPECT_FALSE(default_data_folder(environment_of({})));
}

TEST_F(SetupTest, WithoutADefaultDataFolderSetUpFailsEvenWithDataDir) {
  SetupInputs inputs = inputs_for({});
  inputs.environment = environment_of({});
  EXPECT_FALSE(build_service(inputs));
  EXPECT_FALSE(std::filesystem::exists(data_dir()));
}

TEST_F(SetupTest, CreatesTheDataFolderWithItsParentsPrivately) {
  auto service = build_service(inputs_for({}));
  ASSERT_TRUE(service) << service.error();
  EXPECT_EQ((*service)->db_path, data_dir() / "library.sqlite");
  for (const auto& folder : {home_ / "data", data_dir()}) {
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
  }
  // The parts that write into these make them when needed.
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "models"));
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "temp"));

  const auto folders = (*service)->known_folders.get();
  EXPECT_EQ(folders.desktop_dir, std::filesystem::path("/h/Skrivbord"));
  EXPECT_FALSE(folders.documents_dir);
  EXPECT_EQ(folders.downloads_dir, std::filesystem::path("/h/Hämtat"));
  EXPECT_EQ((*service)->program_dir.get(), home_ / "opt");
  EXPECT_EQ((*service)->watch_status.get().state, "stopped");
}

TEST_F(SetupTest, AFolderThatCannotBeCreatedGivesAFileError) {
  std::ofstream(home_ / "data") << "a file where a folder should be";
  const auto service = build_service(inputs_for({}));
  ASSERT_FALSE(service);
  EXPECT_THAT(service.error(), StartsWith("filfel: "));
}

TEST_F(SetupTest, EnvironmentFillsUnsetSettingsOnceAndStoredValuesWin) {
  // First start: the variables are stored.
  const Settings first = stored(inputs_for({{"TAVRO_LLAMA_DIR", "/opt/llama"},
                                            {"TAVRO_MODELS_DIR", "/srv/modeller"},
                                            {"TAVRO_LLAMA_DEVICE", "Vulkan0"}}));
  EXPECT_EQ(first.llama_dir, "/opt/llama");
  EXPECT_EQ(first.models_dir, "/srv/modeller");
  EXPECT_EQ(first.device, "Vulkan0");
  // A later start without them keeps what was stored.
  EXPECT_EQ(stored(inputs_for({})), first);
  // With stored values the variables are ignored.
  EXPECT_EQ(stored(inputs_for({{"TAVRO_LLAMA_DIR", "/annan"}, {"TAVRO_LLAMA_DEVICE", "CUDA0"}})),
            first);
}

TEST_F(SetupTest, AStoredEmptyDeviceCountsAsUnset) {
  {
    auto service = build_service(inputs_for({}));
    ASSERT_TRUE(service) << service.error();
    ASSERT_TRUE(
        save_and_apply_settings(**service, Settings{std::nullopt, std::nullopt, "", false}));
  }
  EXPECT_EQ(stored(inputs_for({{"TAVRO_LLAMA_DEVICE", "Vulkan1"}})).device, "Vulkan1");
}

TEST_F(SetupTest, OneServicePerDataFolderUntilItIsGone) {
  const SetupInputs inputs = inputs_for({});
  EXPECT_FALSE(running_copy_text(inputs));
  {
    auto first = build_service(inputs);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(running_copy_text(inputs), already_running_text(data_dir()));
    // The second set-up on the folder is refused before it opens the library.
    const auto modified = std::filesystem::last_write_time(data_dir() / "library.sqlite");
    const auto second = build_service(inputs);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), already_running_text(data_dir()));
    EXPECT_THAT(second.error(), StartsWith("Tavro körs redan med datamappen " +
                                           data_dir().string() + "."));
    EXPECT_EQ(std::filesystem::last_write_time(data_dir() / "library.sqlite"), modified);
    // Another data folder is another copy's.
    SetupInputs elsewhere = inputs;
    elsewhere.args = {"--data-dir", (home_ / "annan").string()};
    EXPECT_TRUE(build_service(elsewhere));
  }
  // The lock goes with the Service.
  EXPECT_FALSE(running_copy_text(inputs));
  EXPECT_TRUE(build_service(inputs));
}

// Key files of servers whose program ended without its shut-down are deleted at the
// next start, and only by the copy that holds the folder.
TEST_F(SetupTest, ServerKeyFilesLeftBehindGoAtTheNextStart) {
  const SetupInputs inputs = inputs_for({});
  const auto temp = data_dir() / "temp";
  std::filesystem::create_directories(temp);
  {
    auto first = build_service(inputs);
    ASSERT_TRUE(first) << first.error();
    // A key of the running copy's (its servers start after set-up).
    std::ofstream(temp / "embed_40000.key") << "k";
    ASSERT_FALSE(build_service(inputs));
    EXPECT_TRUE(std::filesystem::exists(temp / "embed_40000.key"))
        << "a refused copy deleted the running copy's key";
  }
  std::ofstream(temp / "gen_40001.key") << "k";
  std::ofstream(temp / "anteckning.key") << "k";
  ASSERT_TRUE(build_service(inputs));
  EXPECT_FALSE(std::filesystem::exists(temp / "embed_40000.key"));
  EXPECT_FALSE(std::filesystem::exists(temp / "gen_40001.key"));
  EXPECT_TRUE(std::filesystem::exists(temp / "anteckning.key"));
}

// The temp folder not listed for want of descriptors: whether keys were left is not
// known, so the start ends with the shortage; a temp folder that cannot be listed for
// its own sake leaves its keys to the clearing of temp/.
TEST_F(SetupTest, ATempFolderThisProcessCouldNotListEndsTheStart) {
  const SetupInputs inputs = inputs_for({});
  const auto temp = data_dir() / "temp";
  std::filesystem::create_directories(temp);
  std::ofstream(temp / "gen_40001.key") << "k";
  // One descriptor free: the data folder's lock takes it.
  const std::string report = testing::report_from_child(1, [&] {
    const auto service = build_service(inputs);
    return service ? std::string("started") : service.error();
  });
  EXPECT_EQ(report,
            "programmet har slut på resurser just nu: för många öppna filer (felkod 24); inget "
            "ändrades, försök igen om en stund");
  EXPECT_TRUE(std::filesystem::exists(temp / "gen_40001.key"));

  std::filesystem::remove_all(temp);
  std::ofstream(temp) << "a file where the folder should be";
  EXPECT_TRUE(build_service(inputs));
}

// The user-dirs file not read for want of descriptors would leave Documents unknown for
// the whole run: the start ends with the shortage instead.
TEST_F(SetupTest, KnownFoldersThisProcessCouldNotReadEndTheStart) {
  SetupInputs inputs = inputs_for({});
  inputs.user_folders = []() -> std::expected<platform::UserFolders, std::error_code> {
    return std::unexpected(std::error_code(ENFILE, std::system_category()));
  };
  const auto service = build_service(inputs);
  ASSERT_FALSE(service);
  EXPECT_EQ(service.error(),
            "programmet har slut på resurser just nu: för många öppna filer (felkod 23); inget "
            "ändrades, försök igen om en stund");
}

TEST_F(SetupTest, ALockFileThatCannotBeOpenedGivesAFileError) {
  std::filesystem::create_directories(data_dir() / DATA_FOLDER_LOCK);
  const auto service = build_service(inputs_for({}));
  ASSERT_FALSE(service);
  EXPECT_THAT(service.error(), StartsWith("filfel: "));
}

// Without a thread to be had the program goes on: a begun clear of the index waits for
// the next scan, which finishes it too, and opening a file says why it cannot start.
TEST_F(SetupTest, WithoutThreadsABegunClearWaitsAndTheOpenerSaysWhy) {
  const auto service = build_service(inputs_for({}));
  ASSERT_TRUE(service) << service.error();
  {
    Store store = open_store(**service).value();
    ASSERT_TRUE(begin_clearing_index(store));
  }
  const platform::RefusedThreadStarts refused(EAGAIN);
  finish_begun_clear_in_background(*service);
  EXPECT_EQ(open_with_desktop(home_.path()),
            std::unexpected(std::string(
                "filhanteraren kan inte startas: kunde inte starta fler trådar eller processer")));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Store store = open_store(**service).value();
  EXPECT_TRUE(is_clearing_index(store).value());
}

TEST(ShutDown, StopsWatchingAndTheEngine) {
  testing::TestLibrary library;
  auto service = std::shared_ptr<Service>(&library.service, [](Service*) {});
  service->watch_status.set({"active", "nätverks- eller molnmapp"});
  shut_down(service);
  EXPECT_EQ(service->watch_status.get().state, "stopped");
  EXPECT_THAT(library.engine->calls(), ::testing::ElementsAre("shutdown"));
  // Without a Service (set-up failed early) there is nothing to stop.
  shut_down(nullptr);
}

}  // namespace
}  // namespace tavro::shell
