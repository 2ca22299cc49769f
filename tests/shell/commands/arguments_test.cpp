/*
 * Checks Arguments::parse and its typed getters on JSON argument text for a command named
 * kommando. parse reads the whole text once and returns either an Arguments or an error text. It
 * refuses anything but an object, refuses broken JSON, and refuses a member repeated at any depth.
 * The getters identifier, text, flag, history and settings each take one member and return its
 * value or an error naming the command and the argument.
 */
#include "shell/commands/arguments.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavro::shell {
namespace {

using ::testing::HasSubstr;

// Records a test failure when parsing fails but still returns a usable Arguments parsed from "{}",
// so a getter check after it reports a missing argument instead of reading an error as a value.
Arguments parsed(std::string_view json) {
  auto arguments = Arguments::parse("kommando", json);
  EXPECT_TRUE(arguments.has_value()) << (arguments ? "" : arguments.error());
  return arguments ? std::move(*arguments) : *Arguments::parse("kommando", "{}");
}

TEST(Arguments, TheObjectItselfIsReadStrictly) {
  struct Case {
    const char* name;
    const char* json;
    const char* error;  // nullptr: accepted
  };
  // Empty text and null both parse as no arguments, and otherwise only an object is accepted. A
  // repeat at top level is reported with the argument's name, while a repeat deep inside is
  // reported with the member's name under the argument that holds it.
  const Case cases[] = {
      {"empty text means none", "", nullptr},
      {"null means none", "null", nullptr},
      {"unused members are ignored", R"({"annat":[1,2]})", nullptr},
      {"an array is no object", "[]", "väntar sina argument som ett JSON-objekt"},
      {"a string is no object", R"("x")", "väntar sina argument som ett JSON-objekt"},
      {"broken JSON", R"({"a":)", "fick argument som inte är JSON"},
      {"a top-level member twice", R"({"on":true,"on":false})",
       "kommandot kommando fick argumentet on två gånger"},
      {"a member twice deep down", R"({"x":[{"a":1,"b":{"c":1,"c":2}}]})",
       "ogiltigt argument x: medlemmen c finns två gånger"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto arguments = Arguments::parse("kommando", c.json);
    if (c.error == nullptr) {
      EXPECT_TRUE(arguments.has_value()) << arguments.error();
    } else {
      ASSERT_FALSE(arguments.has_value());
      // Only a substring is matched, so each expected text is a fragment of the full message.
      EXPECT_THAT(arguments.error(), HasSubstr(c.error));
    }
  }
  // Past the few keys looked up one by one, repeats are still seen.
  std::string many = "{";
  // Builds 20000 distinct members k0 to k19999, each followed by a comma, so appending one more
  // member and the closing brace gives valid JSON. Appending k19 repeats a member from near the
  // start, far from the end.
  for (int i = 0; i < 20000; ++i)
    many += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  EXPECT_TRUE(Arguments::parse("kommando", many + "\"sist\":0}").has_value());
  // The repeat is reported in the top-level wording, with the repeated key's own name.
  const auto repeated = Arguments::parse("kommando", many + "\"k19\":0}");
  ASSERT_FALSE(repeated.has_value());
  EXPECT_THAT(repeated.error(), HasSubstr("argumentet k19 två gånger"));
  // The same key in two sibling objects is no repeat.
  EXPECT_TRUE(Arguments::parse("kommando", R"({"h":[{"role":"a"},{"role":"b"}]})").has_value());
}

// Only JSON integers that fit in std::int64_t are identifiers. INT64_MAX and INT64_MIN pass, while
// one past either limit fails, as does 2^64. 12.0 and 1e3 fail even though their values are whole,
// and so do strings, booleans and null.
TEST(Arguments, IdentifiersAreWholeNumbersWithinSigned64Bits) {
  struct Case {
    const char* json;
    std::optional<std::int64_t> value;
  };
  const Case cases[] = {
      {"12", 12},
      {"-5", -5},
      {"0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"12.5", std::nullopt},
      {"12.0", std::nullopt},
      {"1e3", std::nullopt},
      {R"("12")", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // Each case is wrapped as the chunkId member, so the getter sees the case's raw JSON token.
    const auto id = parsed(std::string(R"({"chunkId":)") + c.json + "}").identifier("chunkId");
    if (c.value) {
      EXPECT_EQ(id, *c.value);
    } else {
      ASSERT_FALSE(id.has_value());
      EXPECT_THAT(id.error(), HasSubstr("ogiltigt argument chunkId"));
    }
  }
  // A missing member gives the exact full message naming the command and the argument; a
  // wrong-typed member only has to mention the argument.
  EXPECT_EQ(parsed("{}").identifier("chunkId").error(),
            "kommandot kommando saknar argumentet chunkId");
}

// text accepts only a JSON string, including non-ASCII UTF-8, and flag accepts only a JSON
// boolean. Numbers, the string "true" and null are refused rather than converted.
TEST(Arguments, TextsAndSwitchesTakeOnlyTheirOwnType) {
  EXPECT_EQ(parsed(R"({"rel":"Projekt/å"})").text("rel"), "Projekt/å");
  EXPECT_FALSE(parsed(R"({"rel":5})").text("rel").has_value());
  EXPECT_FALSE(parsed(R"({"rel":null})").text("rel").has_value());
  EXPECT_EQ(parsed(R"({"on":false})").flag("on"), false);
  EXPECT_FALSE(parsed(R"({"recursive":"true"})").flag("recursive").has_value());
  EXPECT_FALSE(parsed(R"({"recursive":1})").flag("recursive").has_value());
  EXPECT_EQ(parsed("{}").flag("recursive").error(),
            "kommandot kommando saknar argumentet recursive");
}

// A history turn is either an object with string role and content, with extra members ignored, or
// a two-element array holding role then content.
TEST(Arguments, HistoryTurnsAsObjectsOrPairs) {
  const auto turns = parsed(R"({"history":[{"role":"user","content":"Hej","extra":1},)"
                            R"(["assistant","Hallå"]]})")
                         .history("history");
  ASSERT_TRUE(turns.has_value()) << turns.error();
  EXPECT_THAT(*turns, ::testing::ElementsAre(HistoryTurn{"user", "Hej"},
                                             HistoryTurn{"assistant", "Hallå"}));
  EXPECT_THAT(parsed(R"({"history":[]})").history("history"),
              ::testing::Optional(::testing::IsEmpty()));

  // Missing content, a non-string role, a pair with one or three elements, and a bare string all
  // fail with an error naming struct HistoryTurn.
  const char* refused[] = {
      R"({"history":[{"role":"user"}]})", R"({"history":[{"role":1,"content":"a"}]})",
      R"({"history":[["user"]]})",        R"({"history":[["user","a","b"]]})",
      R"({"history":["user"]})",
  };
  for (const char* json : refused) {
    SCOPED_TRACE(json);
    const auto history = parsed(json).history("history");
    ASSERT_FALSE(history.has_value());
    EXPECT_THAT(history.error(), HasSubstr("struct HistoryTurn"));
  }
  // The history itself must be an array; a single turn object is refused.
  EXPECT_FALSE(parsed(R"({"history":{"role":"user","content":"a"}})").history("history"));
  // A repeat inside a turn is caught by parse, before history is called.
  const auto repeated =
      Arguments::parse("ask", R"({"history":[{"role":"user","role":"x","content":"a"}]})");
  ASSERT_FALSE(repeated.has_value());
  EXPECT_THAT(repeated.error(), HasSubstr("medlemmen role finns två gånger"));
}

// Settings come either as an object with llama_dir, models_dir, device and vision, with unknown
// members ignored, or as an array in that order. The array needs three or four elements, and a
// missing fourth gives vision false. In the object, models_dir may be null but vision must be a
// boolean and device a string.
TEST(Arguments, SettingsAsObjectOrArray) {
  struct Case {
    const char* json;
    std::optional<Settings> settings;
  };
  const Case cases[] = {
      {"{}", Settings{}},
      {R"({"llama_dir":"/opt/llama","models_dir":null,"device":"cpu","vision":true,"x":1})",
       Settings{"/opt/llama", std::nullopt, "cpu", true}},
      {R"(["/l",null,"cpu"])", Settings{"/l", std::nullopt, "cpu", false}},
      {R"(["/l","/m",null,true])", Settings{"/l", "/m", std::nullopt, true}},
      {R"(["/l"])", std::nullopt},
      {R"(["/l",null,null,true,1])", std::nullopt},
      {R"({"vision":"ja"})", std::nullopt},
      {R"({"vision":null})", std::nullopt},
      {R"({"device":5})", std::nullopt},
      {R"("inställningar")", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto settings =
        parsed(std::string(R"({"settings":)") + c.json + "}").settings("settings");
    if (c.settings) {
      EXPECT_EQ(settings, *c.settings);
    } else {
      ASSERT_FALSE(settings.has_value());
      EXPECT_THAT(settings.error(), HasSubstr("struct Settings"));
    }
  }
  // The exact message for a nested repeat names the command, then the argument holding it, then
  // the repeated member.
  const auto repeated =
      Arguments::parse("save_settings", R"({"settings":{"device":"cpu","device":"cuda"}})");
  ASSERT_FALSE(repeated.has_value());
  EXPECT_EQ(repeated.error(),
            "kommandot save_settings fick ett ogiltigt argument settings: medlemmen device finns "
            "två gånger");
}

}  // namespace
}  // namespace tavro::shell
