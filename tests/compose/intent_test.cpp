/*
 * Tests how a user's message becomes a compose intent: the fixed system prompt, reading string
 * fields from JSON, pulling the intent out of a model reply, the defaults for format, place and
 * task, the single model call, and mapping a save location to a folder. A reply yields an intent
 * only when its JSON object sets skapa_fil to the boolean true. An empty task falls back to the
 * trimmed user message. Format and place words the parser does not recognise fall back to Markdown
 * and the product folder.
 */
#include "core/compose/intent.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/compose/scripted_model.hpp"

namespace tavro {
namespace {

using nlohmann::json;

// The length and both ends pin the prompt text, so any edit to the prompt, even of one character,
// must update these expectations.
TEST(IntentPrompt, IsTheExactText) {
  EXPECT_EQ(INTENT_SYSTEM_PROMPT.size(), 1021u);
  EXPECT_TRUE(INTENT_SYSTEM_PROMPT.starts_with("Du tolkar en användares meddelande"));
  EXPECT_TRUE(INTENT_SYSTEM_PROMPT.ends_with("\"filnamn\":null}."));
}

// Only a JSON string counts, and it is trimmed. A string that trims to empty, or that spells null
// in any casing, counts as missing, as does any non-string value.
TEST(JsonStringField, TrimmedTextOrMissing) {
  const json object = json::parse(R"({"a":"  Avtal ","b":"NuLl","c":"  ","d":null,"e":3,
                                      "f":true,"g":["x"],"h":{"x":1}})");
  EXPECT_EQ(json_string_field(object, "a"), "Avtal");
  for (const char* key : {"b", "c", "d", "e", "f", "g", "h", "missing"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(json_string_field(object, key), std::nullopt);
  }
  // A document that is not an object yields nothing, even when it holds the key as an array
  // element.
  EXPECT_EQ(json_string_field(json::array({"a"}), "a"), std::nullopt);
}

// The prose before the first brace and after the last is ignored. String fields are trimmed, the
// format name is matched regardless of case, and a place word with trailing punctuation still maps
// to Desktop. The message argument is not used because the reply gives its own task.
TEST(IntentFromReply, ReadsTheObjectBetweenTheFirstAndLastBrace) {
  const auto intent = intent_from_reply(
      "Här är svaret: {\"skapa_fil\":true,\"uppgift\":\" sammanfatta avtalen \","
      "\"amne\":\"Avtal med Fjordgruppen\",\"format\":\"DOCX\",\"plats\":\"Skrivbordet!\","
      "\"filnamn\":\"Översikt\"} Hoppas det hjälper.",
      "  Sammanfatta  ");
  ASSERT_TRUE(intent);
  EXPECT_EQ(*intent, (ComposeIntent{"sammanfatta avtalen", "Avtal med Fjordgruppen", "Översikt",
                                    OutputFormat::Docx, SaveLocation::Desktop}));
}

// Cases: a closing brace before the opening one gives no object, "tru" fails to parse, a string
// "true" and the number 1 are not boolean true, and a missing skapa_fil gives no intent. Spanning
// two objects from the first brace to the last gives invalid JSON.
TEST(IntentFromReply, NoIntentWithoutAnObjectThatSetsSkapaFilToTrue) {
  const char* replies[] = {
      "",
      "inget json",
      "} baklänges {",
      "{\"skapa_fil\": tru}",
      "{\"skapa_fil\": false}",
      "{\"skapa_fil\": \"true\"}",
      "{\"skapa_fil\": 1}",
      "{\"uppgift\": \"x\"}",
      "{\"skapa_fil\": true} och {\"x\": 1}",  // two objects are no JSON
  };
  for (const char* reply : replies) {
    SCOPED_TRACE(reply);
    EXPECT_EQ(intent_from_reply(reply, "meddelande"), std::nullopt);
  }
}

// Format and place words are matched case-insensitively, with inner spaces collapsed and end
// punctuation ignored. An unknown or null format gives Markdown, and an unknown place gives
// ProductFolder.
TEST(IntentFromReply, FormatPlaceAndTaskDefaults) {
  struct Case {
    const char* members;
    OutputFormat format;
    SaveLocation location;
  };
  const Case cases[] = {
      {R"("format":"Word","plats":"DOKUMENTEN")", OutputFormat::Docx, SaveLocation::Documents},
      {R"("format":"docx","plats":"hämtade  filer.")", OutputFormat::Docx, SaveLocation::Downloads},
      {R"("format":"txt","plats":"nedladdningar")", OutputFormat::Text, SaveLocation::Downloads},
      {R"("format":"md","plats":"skrivbord")", OutputFormat::Markdown, SaveLocation::Desktop},
      {R"("format":"pdf","plats":"tavro")", OutputFormat::Markdown, SaveLocation::ProductFolder},
      {R"("format":null,"plats":"köket")", OutputFormat::Markdown, SaveLocation::ProductFolder},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members);
    const auto intent = intent_from_reply(
        std::string("{\"skapa_fil\":true,\"uppgift\":\"\",\"amne\":\"null\",") + c.members + "}",
        "  Skriv en rapport \n");
    ASSERT_TRUE(intent);
    EXPECT_EQ(intent->format, c.format);
    EXPECT_EQ(intent->location, c.location);
    EXPECT_EQ(intent->task, "Skriv en rapport");
    EXPECT_EQ(intent->topic, std::nullopt);
    EXPECT_EQ(intent->file_name, std::nullopt);
  }
}

// Only the task is trimmed; the user message goes to the model exactly as typed. Sampling is fixed
// at a low temperature with a 200-token cap.
TEST(ParseComposeIntent, AsksOnceWithTheMessageAsTypedAndReturnsModelFailures) {
  testing::ScriptedModel model([](const std::vector<ChatMessage>&) {
    return std::expected<std::string, RuntimeError>("{\"skapa_fil\":true}");
  });
  const auto intent = parse_compose_intent(model, " Skapa en fil ");
  // The outer expected holds the model outcome and the inner optional says whether a file is
  // wanted, so both must be present here.
  ASSERT_TRUE(intent && *intent);
  EXPECT_EQ((*intent)->task, "Skapa en fil");
  ASSERT_EQ(model.calls.size(), 1u);
  const auto& call = model.calls[0];
  EXPECT_EQ(call.messages[0].role, "system");
  EXPECT_EQ(call.messages[0].content, INTENT_SYSTEM_PROMPT);
  EXPECT_EQ(call.messages[1].role, "user");
  EXPECT_EQ(call.messages[1].content, " Skapa en fil ");
  EXPECT_FLOAT_EQ(call.params.temperature, 0.1f);
  EXPECT_FLOAT_EQ(call.params.top_p, 0.95f);
  EXPECT_EQ(call.params.top_k, 64u);
  EXPECT_EQ(call.params.max_tokens, 200u);

  testing::ScriptedModel failing([](const std::vector<ChatMessage>&) {
    return std::expected<std::string, RuntimeError>(std::unexpected(RuntimeError::Http{"nere"}));
  });
  // A model failure comes back as the outer error rather than as an empty intent.
  const auto failed = parse_compose_intent(failing, "Skapa en fil");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), RuntimeError(RuntimeError::Http{"nere"}));
}

// KnownFolders holds the desktop, documents and downloads folders in that order. The product
// folder is a subfolder of Documents and is missing when Documents is unknown. An unknown
// Downloads folder gives nullopt rather than some other folder.
TEST(SaveFolder, ByLocationAndNoneWhenTheKnownFolderIsMissing) {
  const KnownFolders folders{"/hem/Skrivbord", "/hem/Dokument", std::nullopt};
  EXPECT_EQ(save_folder(folders, SaveLocation::ProductFolder), "/hem/Dokument/Tavro");
  EXPECT_EQ(save_folder(folders, SaveLocation::Desktop), "/hem/Skrivbord");
  EXPECT_EQ(save_folder(folders, SaveLocation::Documents), "/hem/Dokument");
  EXPECT_EQ(save_folder(folders, SaveLocation::Downloads), std::nullopt);
  EXPECT_EQ(save_folder(KnownFolders{}, SaveLocation::ProductFolder), std::nullopt);
}

}  // namespace
}  // namespace tavro
