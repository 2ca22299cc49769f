/*
 * Tests how the runtime settings (llama folder, models folder, device and vision switch) are read
 * from the library's store, completed with the default models folder, saved and handed to the
 * engine, and filled in from environment variables. Each test gets a fresh TestLibrary. The
 * helpers open a Store of their own for each read or write and close it before the service under
 * test acts. The fake engine's `calls()` and `configured()` record what saving did, in order.
 */
#include "core/service/runtime_settings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "core/store/settings.hpp"
#include "core/store/store.hpp"
#include "tests/support/library.hpp"
#include "tests/support/matchers.hpp"

namespace tavro {
namespace {

using ::testing::ElementsAre;
using testing::HasErrorText;
using ::testing::IsEmpty;
using testing::Succeeds;

class RuntimeSettingsTest : public ::testing::Test {
 protected:
  // Opens a Store just for this write, so the row is committed and the connection closed before
  // the service reads it.
  void store_setting(std::string_view key, std::string_view value) {
    Store store = library_.open();
    ASSERT_THAT(set_setting(store, key, value), Succeeds());
  }
  // Returns the raw stored text: nullopt means the key has no row, while an empty string means a
  // row holding empty text, as the saves below leave for absent fields.
  std::optional<std::string> stored(std::string_view key) {
    Store store = library_.open();
    return *get_setting(store, key);
  }
  // The default models folder is "models" under the library's data folder, as text, so it compares
  // with the Settings field.
  std::string default_models() const { return (library_.data / "models").string(); }

  testing::TestLibrary library_;
};

// A library where nothing was ever stored loads as a record with every field unset, and only the
// effective view fills in the default models folder.
TEST_F(RuntimeSettingsTest, EmptyLibraryGivesTheDefaultRecordAndModelsFolder) {
  const auto settings = load_settings(library_.service);
  ASSERT_THAT(settings, Succeeds());
  EXPECT_EQ(*settings, Settings{});
  EXPECT_EQ(effective_runtime_settings(library_.service, *settings).models_dir, default_models());
  EXPECT_EQ(*models_dir_or_default(library_.service), library_.data / "models");
}

TEST_F(RuntimeSettingsTest, EffectiveSettingsPutTheDefaultFolderInPlaceOfAnAbsentOrEmptyOne) {
  // Fields in order are llama_dir, models_dir, device and vision (see the load at 73). Only
  // models_dir is replaced; the other fields pass through as given.
  const Settings given{"/opt/llama", std::nullopt, "cpu", true};
  EXPECT_EQ(effective_runtime_settings(library_.service, given),
            (Settings{"/opt/llama", default_models(), "cpu", true}));
  // An empty text would send the engine to the working folder.
  EXPECT_EQ(
      effective_runtime_settings(library_.service, Settings{std::nullopt, "", std::nullopt, false})
          .models_dir,
      default_models());
  // A non-empty models folder is kept as it is.
  EXPECT_EQ(effective_runtime_settings(library_.service,
                                       Settings{std::nullopt, "/m", std::nullopt, false})
                .models_dir,
            "/m");
}

// The inner scope closes its Store before loading. Loading must then fail with SQLite's "no such
// table" rather than return an all-unset record.
TEST_F(RuntimeSettingsTest, UnreadableTableIsReportedNotTakenForUnset) {
  {
    Store store = library_.open();
    ASSERT_THAT(store.db().execute_batch("DROP TABLE settings"), Succeeds());
  }
  EXPECT_THAT(load_settings(library_.service), HasErrorText(::testing::HasSubstr("no such table")));
}

// Empty texts load as nullopt and "1" loads as vision on, giving {nullopt, "/data/modeller",
// nullopt, true}.
TEST_F(RuntimeSettingsTest, EmptyStoredTextsLoadAsAbsent) {
  store_setting("llama_dir", "");
  store_setting("models_dir", "/data/modeller");
  store_setting("device", "");
  store_setting("vision", "1");
  EXPECT_EQ(*load_settings(library_.service),
            (Settings{std::nullopt, "/data/modeller", std::nullopt, true}));
  EXPECT_EQ(*models_dir_or_default(library_.service), "/data/modeller");
}

// Absent texts are saved as empty text, the vision switch keeps its stored value whatever the
// page's record holds, and the engine is configured before it is restarted.
TEST_F(RuntimeSettingsTest, SaveStoresTheTextsThenConfiguresAndRestartsWithTheStoredVision) {
  store_setting("vision", "1");
  // The page's record says vision off; the stored switch is what the engine gets.
  const Settings page{std::nullopt, "/data/modeller", std::nullopt, false};
  ASSERT_THAT(save_and_apply_settings(library_.service, page), Succeeds());

  EXPECT_EQ(stored("llama_dir"), "");
  EXPECT_EQ(stored("models_dir"), "/data/modeller");
  EXPECT_EQ(stored("device"), "");
  EXPECT_EQ(stored("vision"), "1");
  EXPECT_THAT(library_.engine->calls(), ElementsAre("configure", "restart"));
  EXPECT_THAT(library_.engine->configured(),
              ElementsAre(Settings{std::nullopt, "/data/modeller", std::nullopt, true}));
  EXPECT_EQ(*load_settings(library_.service),
            (Settings{std::nullopt, "/data/modeller", std::nullopt, true}));
}

// With no vision row stored, the page's true is neither written nor passed on. The engine is
// configured with vision off and the default models folder.
TEST_F(RuntimeSettingsTest, SaveOfUnchangedAbsentSettingsStillRestartsWithTheDefaultFolder) {
  ASSERT_THAT(save_and_apply_settings(library_.service,
                                      Settings{std::nullopt, std::nullopt, std::nullopt, true}),
              Succeeds());
  EXPECT_THAT(library_.engine->calls(), ElementsAre("configure", "restart"));
  EXPECT_THAT(library_.engine->configured(),
              ElementsAre(Settings{std::nullopt, default_models(), std::nullopt, false}));
  EXPECT_EQ(stored("vision"), std::nullopt);
}

TEST_F(RuntimeSettingsTest, FailedSaveLeavesEverySettingAndTheEngineAlone) {
  store_setting("llama_dir", "/opt/gammal");
  {
    Store store = library_.open();
    ASSERT_THAT(store.db().execute_batch(
                    "CREATE TRIGGER no_device BEFORE UPDATE ON settings WHEN NEW.key = 'device' "
                    "BEGIN SELECT RAISE(ABORT, 'enheten får inte ändras'); END;"),
                Succeeds());
  }
  store_setting("device", "cpu");
  const auto saved =
      save_and_apply_settings(library_.service, Settings{"/opt/ny", "/m", "Vulkan0", false});
  EXPECT_THAT(saved, HasErrorText(::testing::HasSubstr("enheten får inte ändras")));
  EXPECT_EQ(stored("llama_dir"), "/opt/gammal");
  EXPECT_EQ(stored("models_dir"), std::nullopt);
  EXPECT_EQ(stored("device"), "cpu");
  EXPECT_THAT(library_.engine->calls(), IsEmpty());
}

// Builds a lookup over a fixed map that the lambda owns. Names not in the map give nullopt, just
// as an unset variable would.
EnvironmentLookup environment(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const char* name) -> std::optional<std::string> {
    const auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

// TAVRO_MODELS_DIR fills the unset models folder and the call returns true. The other texts are
// stored empty, and the engine is configured and restarted once.
TEST_F(RuntimeSettingsTest, EnvironmentFillsAnUnsetSettingOnce) {
  auto first = complete_settings_from_environment(
      library_.service, environment({{"TAVRO_MODELS_DIR", "/srv/modeller"}}));
  ASSERT_THAT(first, Succeeds());
  EXPECT_TRUE(*first);
  EXPECT_EQ(stored("models_dir"), "/srv/modeller");
  EXPECT_EQ(stored("llama_dir"), "");
  EXPECT_THAT(library_.engine->calls(), ElementsAre("configure", "restart"));
  EXPECT_THAT(library_.engine->configured(),
              ElementsAre(Settings{std::nullopt, "/srv/modeller", std::nullopt, false}));

  // Now stored, so a later, different value is not looked at.
  auto second = complete_settings_from_environment(
      library_.service, environment({{"TAVRO_MODELS_DIR", "/annan/plats"}}));
  ASSERT_THAT(second, Succeeds());
  // False, because nothing was unset; the engine's two earlier calls are all it has.
  EXPECT_FALSE(*second);
  EXPECT_EQ(stored("models_dir"), "/srv/modeller");
  EXPECT_EQ(library_.engine->calls().size(), 2u);
}

// Each case must leave every setting unset and the engine untouched. The cases share one library,
// so each one also checks that the cases before it stored nothing.
TEST_F(RuntimeSettingsTest, EnvironmentValuesThatAreNoValueLeaveTheSettingUnset) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> variables;
  };
  const Case cases[] = {
      {"nothing set", {}},
      {"empty texts",
       {{"TAVRO_LLAMA_DIR", ""}, {"TAVRO_MODELS_DIR", ""}, {"TAVRO_LLAMA_DEVICE", ""}}},
      {"not UTF-8", {{"TAVRO_MODELS_DIR", "/m\xff"}, {"TAVRO_LLAMA_DEVICE", "\xc3"}}},
      {"encoded surrogate", {{"TAVRO_LLAMA_DIR", "/l\xed\xa0\x80"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto saved = complete_settings_from_environment(library_.service, environment(c.variables));
    ASSERT_THAT(saved, Succeeds());
    EXPECT_FALSE(*saved);
    EXPECT_EQ(*load_settings(library_.service), Settings{});
    EXPECT_THAT(library_.engine->calls(), IsEmpty());
  }
}

// Stored llama_dir and device keep their values. Only the unset models folder is taken from the
// environment, which is enough for the call to return true.
TEST_F(RuntimeSettingsTest, StoredSettingsWinOverTheEnvironment) {
  store_setting("llama_dir", "/opt/llama");
  store_setting("device", "cpu");
  auto saved = complete_settings_from_environment(
      library_.service, environment({{"TAVRO_LLAMA_DIR", "/env/llama"},
                                     {"TAVRO_LLAMA_DEVICE", "Vulkan1"},
                                     {"TAVRO_MODELS_DIR", "/env/modeller"}}));
  ASSERT_THAT(saved, Succeeds());
  EXPECT_TRUE(*saved);
  EXPECT_EQ(*load_settings(library_.service),
            (Settings{"/opt/llama", "/env/modeller", "cpu", false}));
}

}  // namespace
}  // namespace tavro
