/*
 * Tests how settings are stored, read back, turned into the runtime settings the engine receives,
 * saved, and filled from environment variables. A fixture opens a fresh Store from one Service for
 * each helper call, and a FakeEngine records the configure and restart calls. Switches honour only
 * exact values, and anything else, or a failed read, gives the default. Saving writes every text
 * and, only on success, configures and then restarts the engine with the stored vision switch. The
 * environment fills only settings not yet stored.
 */
#include "core/settings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "core/service/reader_context.hpp"
#include "core/service/runtime_settings.hpp"
#include "core/service/service.hpp"
#include "core/store.hpp"
#include "platform/ocr/ocr.hpp"
#include "tests/support/fake_engine.hpp"
#include "tests/support/matchers.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavro {
namespace {

using ::testing::ElementsAre;
using testing::FakeEngine;
using testing::HasErrorText;
using ::testing::IsEmpty;
using testing::Succeeds;
using testing::TempDir;

class SettingsTest : public ::testing::Test {
 protected:
  // EXPECT_THAT rather than ASSERT_THAT, since a fatal assertion needs a function returning void.
  Store open() {
    auto store = open_store(service_);
    EXPECT_THAT(store, Succeeds());
    return std::move(*store);
  }
  void store_setting(std::string_view key, std::string_view value) {
    Store store = open();
    ASSERT_THAT(set_setting(store, key, value), Succeeds());
  }
  std::optional<std::string> stored(std::string_view key) {
    Store store = open();
    return *get_setting(store, key);
  }
  // The folder expected whenever no models folder is stored: models beside the library file in the
  // temp directory.
  std::string default_models() const { return (dir_ / "models").string(); }

  TempDir dir_;
  std::shared_ptr<FakeEngine> engine_ = std::make_shared<FakeEngine>();
  // Declared after dir_ and engine_, because members initialize in declaration order and the
  // service takes both.
  Service service_{dir_ / "library.sqlite", engine_};
};

TEST_F(SettingsTest, EmptyTableGivesTheDefaults) {
  Store store = open();
  // The defaults: OCR follows platform availability, vision is off, memory and update check are
  // on.
  EXPECT_EQ(is_ocr_enabled(store), platform::ocr_available());
  EXPECT_FALSE(is_vision_enabled(store));
  EXPECT_TRUE(is_memory_enabled(store));
  EXPECT_TRUE(is_update_check_enabled(store));

  const auto settings = load_settings(service_);
  ASSERT_THAT(settings, Succeeds());
  EXPECT_EQ(*settings, Settings{});
  EXPECT_EQ(effective_runtime_settings(service_, *settings).models_dir, default_models());
  EXPECT_EQ(*models_dir_or_default(service_), dir_ / "models");
}

TEST_F(SettingsTest, EffectiveSettingsPutTheDefaultFolderInPlaceOfAnAbsentOrEmptyOne) {
  // Settings is positional in the order llama_dir, models_dir, device, vision, the same order the
  // JSON test below shows.
  const Settings given{"/opt/llama", std::nullopt, "cpu", true};
  EXPECT_EQ(effective_runtime_settings(service_, given),
            (Settings{"/opt/llama", default_models(), "cpu", true}));
  // An empty text would send the engine to the working folder.
  EXPECT_EQ(effective_runtime_settings(service_, Settings{std::nullopt, "", std::nullopt, false})
                .models_dir,
            default_models());
  EXPECT_EQ(effective_runtime_settings(service_, Settings{std::nullopt, "/m", std::nullopt, false})
                .models_dir,
            "/m");
}

TEST_F(SettingsTest, SwitchesReadLeniently) {
  const bool available = platform::ocr_available();
  struct Case {
    const char* name;
    const char* key;
    const char* value;
    bool (*read)(Store&);
    bool expected;
  };
  // Reads are exact-match. For ocr only "1" and "0" count, so " 0" or a word falls back to
  // availability. Memory and update check stay on unless the value is exactly "0", and vision
  // stays off unless it is exactly "1".
  const Case cases[] = {
      {"ocr one", "ocr", "1", is_ocr_enabled, true},
      {"ocr zero", "ocr", "0", is_ocr_enabled, false},
      {"ocr word follows availability", "ocr", "ja", is_ocr_enabled, available},
      {"ocr empty follows availability", "ocr", "", is_ocr_enabled, available},
      {"ocr padded follows availability", "ocr", " 0", is_ocr_enabled, available},
      {"memory zero", "memory_enabled", "0", is_memory_enabled, false},
      {"memory word for off is on", "memory_enabled", "false", is_memory_enabled, true},
      {"memory empty is on", "memory_enabled", "", is_memory_enabled, true},
      {"update check zero", "update_check", "0", is_update_check_enabled, false},
      {"update check word for off is on", "update_check", "nej", is_update_check_enabled, true},
      {"vision one", "vision", "1", is_vision_enabled, true},
      {"vision word for on is off", "vision", "true", is_vision_enabled, false},
      {"vision padded is off", "vision", "1 ", is_vision_enabled, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row writes its key before reading, so a value left from an earlier row with the same
    // key cannot leak in.
    store_setting(c.key, c.value);
    Store store = open();
    EXPECT_EQ(c.read(store), c.expected);
  }
}

TEST_F(SettingsTest, FailedReadCountsAsAbsent) {
  Store store = open();
  // With the table gone every read fails, and the boolean readers then give the same defaults as
  // an empty table.
  ASSERT_THAT(store.db().execute_batch("DROP TABLE settings"), Succeeds());
  EXPECT_EQ(is_ocr_enabled(store), platform::ocr_available());
  EXPECT_TRUE(is_memory_enabled(store));
  EXPECT_TRUE(is_update_check_enabled(store));
  EXPECT_FALSE(is_vision_enabled(store));
  // Where off and unreadable must not be confused, the failure is reported.
  EXPECT_THAT(read_vision_setting(store), HasErrorText(::testing::HasSubstr("no such table")));
  // load_settings also passes the failure on instead of returning defaults.
  EXPECT_THAT(load_settings(service_), HasErrorText(::testing::HasSubstr("no such table")));
}

TEST_F(SettingsTest, ReaderContextKeepsTheOcrSwitchItWasTakenWith) {
  store_setting("ocr", "0");
  Store store = open();
  // The context copies the switch when it is taken, so a later write leaves it unchanged. A new
  // context sees the new value, and after the row is deleted it falls back to availability.
  const ReaderContext before = take_reader_context(service_, store);
  EXPECT_FALSE(before.ocr_enabled);
  store_setting("ocr", "1");
  EXPECT_FALSE(before.ocr_enabled);
  EXPECT_TRUE(take_reader_context(service_, store).ocr_enabled);
  ASSERT_THAT(store.db().execute("DELETE FROM settings WHERE key = 'ocr'"), Succeeds());
  EXPECT_EQ(take_reader_context(service_, store).ocr_enabled, platform::ocr_available());
}

TEST_F(SettingsTest, JsonHasTheMembersInOrderWithNullForAbsent) {
  EXPECT_EQ(settings_to_json(Settings{}).dump(),
            R"({"llama_dir":null,"models_dir":null,"device":null,"vision":false})");
  nlohmann::ordered_json snapshot = {{"root", nullptr}};
  // The settings member is appended after what the object already holds; ordered_json keeps
  // insertion order, so root stays first.
  serialize_settings(snapshot, Settings{"/opt/llama", std::nullopt, "Vulkan0", true});
  EXPECT_EQ(snapshot.dump(),
            R"({"root":null,"settings":{"llama_dir":"/opt/llama","models_dir":null,)"
            R"("device":"Vulkan0","vision":true}})");
}

TEST_F(SettingsTest, EmptyStoredTextsLoadAsAbsent) {
  store_setting("llama_dir", "");
  store_setting("models_dir", "/data/modeller");
  store_setting("device", "");
  store_setting("vision", "1");
  // Empty stored texts for llama_dir and device load as nullopt. The non-empty models_dir is kept
  // and also wins in models_dir_or_default.
  EXPECT_EQ(*load_settings(service_),
            (Settings{std::nullopt, "/data/modeller", std::nullopt, true}));
  EXPECT_EQ(*models_dir_or_default(service_), "/data/modeller");
}

TEST_F(SettingsTest, SaveStoresTheTextsThenConfiguresAndRestartsWithTheStoredVision) {
  store_setting("vision", "1");
  // The page's record says vision off; the stored switch is what the engine gets.
  const Settings page{std::nullopt, "/data/modeller", std::nullopt, false};
  ASSERT_THAT(save_and_apply_settings(service_, page), Succeeds());

  // Absent texts are stored as empty strings, not left unset.
  EXPECT_EQ(stored("llama_dir"), "");
  EXPECT_EQ(stored("models_dir"), "/data/modeller");
  EXPECT_EQ(stored("device"), "");
  // Vision is not written from the page: it stays "1", and configure receives vision true.
  EXPECT_EQ(stored("vision"), "1");
  EXPECT_THAT(engine_->calls(), ElementsAre("configure", "restart"));
  EXPECT_THAT(engine_->configured(),
              ElementsAre(Settings{std::nullopt, "/data/modeller", std::nullopt, true}));
  EXPECT_EQ(*load_settings(service_),
            (Settings{std::nullopt, "/data/modeller", std::nullopt, true}));
}

TEST_F(SettingsTest, SaveOfUnchangedAbsentSettingsStillRestartsWithTheDefaultFolder) {
  ASSERT_THAT(
      save_and_apply_settings(service_, Settings{std::nullopt, std::nullopt, std::nullopt, true}),
      Succeeds());
  EXPECT_THAT(engine_->calls(), ElementsAre("configure", "restart"));
  // Vision true comes from the page, but nothing is stored for it, so configure gets false along
  // with the default models folder.
  EXPECT_THAT(engine_->configured(),
              ElementsAre(Settings{std::nullopt, default_models(), std::nullopt, false}));
  EXPECT_EQ(stored("vision"), std::nullopt);
}

TEST_F(SettingsTest, FailedSaveLeavesEverySettingAndTheEngineAlone) {
  store_setting("llama_dir", "/opt/gammal");
  {
    Store store = open();
    // This trigger aborts any update of the device row.
    ASSERT_THAT(store.db().execute_batch(
                    "CREATE TRIGGER no_device BEFORE UPDATE ON settings WHEN NEW.key = 'device' "
                    "BEGIN SELECT RAISE(ABORT, 'enheten får inte ändras'); END;"),
                Succeeds());
  }
  // This first write of device succeeds because the trigger fires only on UPDATE; once the row
  // exists, the save's write of it aborts.
  store_setting("device", "cpu");
  const auto saved = save_and_apply_settings(service_, Settings{"/opt/ny", "/m", "Vulkan0", false});
  EXPECT_THAT(saved, HasErrorText(::testing::HasSubstr("enheten får inte ändras")));
  // The earlier keys keep their old values and models_dir stays unset, so the whole save was
  // undone, and the engine is never called.
  EXPECT_EQ(stored("llama_dir"), "/opt/gammal");
  EXPECT_EQ(stored("models_dir"), std::nullopt);
  EXPECT_EQ(stored("device"), "cpu");
  EXPECT_THAT(engine_->calls(), IsEmpty());
}

// Serves variables from a fixed map, so tests control each name without touching the process
// environment; a name not in the map gives nullopt.
EnvironmentLookup environment(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const char* name) -> std::optional<std::string> {
    const auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

TEST_F(SettingsTest, EnvironmentFillsAnUnsetSettingOnce) {
  auto first = complete_settings_from_environment(
      service_, environment({{"TAVRO_MODELS_DIR", "/srv/modeller"}}));
  ASSERT_THAT(first, Succeeds());
  EXPECT_TRUE(*first);
  EXPECT_EQ(stored("models_dir"), "/srv/modeller");
  // Although only models_dir came from the environment, llama_dir is stored as empty text too, and
  // the engine is configured and restarted once.
  EXPECT_EQ(stored("llama_dir"), "");
  EXPECT_THAT(engine_->calls(), ElementsAre("configure", "restart"));
  EXPECT_THAT(engine_->configured(),
              ElementsAre(Settings{std::nullopt, "/srv/modeller", std::nullopt, false}));

  // Now stored, so a later, different value is not looked at.
  auto second = complete_settings_from_environment(
      service_, environment({{"TAVRO_MODELS_DIR", "/annan/plats"}}));
  ASSERT_THAT(second, Succeeds());
  EXPECT_FALSE(*second);
  EXPECT_EQ(stored("models_dir"), "/srv/modeller");
  // The call count staying at 2 shows the second call neither configured nor restarted.
  EXPECT_EQ(engine_->calls().size(), 2u);
}

TEST_F(SettingsTest, EnvironmentValuesThatAreNoValueLeaveTheSettingUnset) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> variables;
  };
  // Empty values, bytes that are not UTF-8, and an encoded surrogate are all treated as unset, so
  // nothing is saved and the engine is not called.
  const Case cases[] = {
      {"nothing set", {}},
      {"empty texts",
       {{"TAVRO_LLAMA_DIR", ""}, {"TAVRO_MODELS_DIR", ""}, {"TAVRO_LLAMA_DEVICE", ""}}},
      {"not UTF-8", {{"TAVRO_MODELS_DIR", "/m\xff"}, {"TAVRO_LLAMA_DEVICE", "\xc3"}}},
      {"encoded surrogate", {{"TAVRO_LLAMA_DIR", "/l\xed\xa0\x80"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto saved = complete_settings_from_environment(service_, environment(c.variables));
    ASSERT_THAT(saved, Succeeds());
    EXPECT_FALSE(*saved);
    EXPECT_EQ(*load_settings(service_), Settings{});
    EXPECT_THAT(engine_->calls(), IsEmpty());
  }
}

TEST_F(SettingsTest, StoredSettingsWinOverTheEnvironment) {
  store_setting("llama_dir", "/opt/llama");
  store_setting("device", "cpu");
  auto saved = complete_settings_from_environment(
      service_, environment({{"TAVRO_LLAMA_DIR", "/env/llama"},
                             {"TAVRO_LLAMA_DEVICE", "Vulkan1"},
                             {"TAVRO_MODELS_DIR", "/env/modeller"}}));
  ASSERT_THAT(saved, Succeeds());
  // The stored llama_dir and device win, but models_dir was unset, so the environment fills it and
  // the call reports true.
  EXPECT_TRUE(*saved);
  EXPECT_EQ(*load_settings(service_), (Settings{"/opt/llama", "/env/modeller", "cpu", false}));
}

}  // namespace
}  // namespace tavro
