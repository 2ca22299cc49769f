/*
 * Checks the settings readers against the settings table. An empty or missing table gives each
 * switch its default, and stored text is read by a strict rule per switch, where unrecognised text
 * falls back to the default. One vision reader reports a failed read instead of hiding it. It also
 * checks the JSON form of Settings, whose members appear in a fixed order with null for absent
 * values.
 */
#include "core/store/settings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/store/store.hpp"
#include "platform/ocr/ocr.hpp"
#include "tests/support/library.hpp"
#include "tests/support/matchers.hpp"

namespace tavro {
namespace {

using testing::HasErrorText;
using testing::Succeeds;

class SettingsTest : public ::testing::Test {
 protected:
  testing::TestLibrary library_;
};

// With no row, OCR follows platform::look_for_ocr, vision is off, and memory and the update check
// are on.
TEST_F(SettingsTest, EmptyTableGivesTheDefaults) {
  Store store = library_.open();
  EXPECT_EQ(is_ocr_enabled(store), platform::look_for_ocr());
  EXPECT_FALSE(is_vision_enabled(store));
  EXPECT_TRUE(is_memory_enabled(store));
  EXPECT_TRUE(is_update_check_enabled(store));
}

// The cases show the rules: OCR is on only for exactly "1" and off only for exactly "0", and
// anything else, even " 0", follows availability. Memory and the update check are off only for
// exactly "0", and vision is on only for exactly "1".
TEST_F(SettingsTest, SwitchesReadLeniently) {
  const bool available = platform::look_for_ocr().value();
  const auto ocr = [](Store& store) { return is_ocr_enabled(store).value(); };
  struct Case {
    const char* name;
    const char* key;
    const char* value;
    bool (*read)(Store&);
    bool expected;
  };
  const Case cases[] = {
      {"ocr one", "ocr", "1", ocr, true},
      {"ocr zero", "ocr", "0", ocr, false},
      {"ocr word follows availability", "ocr", "ja", ocr, available},
      {"ocr empty follows availability", "ocr", "", ocr, available},
      {"ocr padded follows availability", "ocr", " 0", ocr, available},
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
    // A fresh store for each case, so no earlier case's setting is read.
    Store store = library_.open();
    ASSERT_THAT(set_setting(store, c.key, c.value), Succeeds());
    EXPECT_EQ(c.read(store), c.expected);
  }
}

// Dropping the table makes every read fail; the readers then give the same values as an empty
// table.
TEST_F(SettingsTest, FailedReadCountsAsAbsent) {
  Store store = library_.open();
  ASSERT_THAT(store.db().execute_batch("DROP TABLE settings"), Succeeds());
  EXPECT_EQ(is_ocr_enabled(store), platform::look_for_ocr());
  EXPECT_TRUE(is_memory_enabled(store));
  EXPECT_TRUE(is_update_check_enabled(store));
  EXPECT_FALSE(is_vision_enabled(store));
  // Where off and unreadable must not be confused, the failure is reported.
  EXPECT_THAT(read_vision_setting(store), HasErrorText(::testing::HasSubstr("no such table")));
}

// An empty Settings serialises all four keys in order, with null for absent paths and false for
// vision. serialize_settings adds a "settings" member after the members already in the ordered
// object.
TEST(SettingsJson, MembersInOrderWithNullForAbsent) {
  EXPECT_EQ(settings_to_json(Settings{}).dump(),
            R"({"llama_dir":null,"models_dir":null,"device":null,"vision":false})");
  nlohmann::ordered_json snapshot = {{"root", nullptr}};
  serialize_settings(snapshot, Settings{"/opt/llama", std::nullopt, "Vulkan0", true});
  EXPECT_EQ(snapshot.dump(),
            R"({"root":null,"settings":{"llama_dir":"/opt/llama","models_dir":null,)"
            R"("device":"Vulkan0","vision":true}})");
}

}  // namespace
}  // namespace tavro
