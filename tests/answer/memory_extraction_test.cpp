// Learning memories: the JSON found in the model's reply, the filters on its candidates,
// and extraction end to end against a scripted model and a library.
#include "core/answer/memory_extraction.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/answer/memory_test_support.hpp"
#include "tests/answer/scripted_chat.hpp"
#include "tests/support/fake_engine.hpp"
#include "tests/support/library.hpp"
#include "tests/support/matchers.hpp"

namespace tavro {
namespace {

using testing::ChatStep;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::ScriptedChat;

// A fixed clock, so the created_ms checked later is a known value.
constexpr std::int64_t NOW = 1'800'000'000'000;

// The cases fit a span from the first "{" to the last "}". Two objects make that span invalid
// JSON, and a lone "}" before the object leaves no span at all. Non-string array entries such as 3
// and null are skipped.
TEST(MemoryCandidates, TheMinnenStringsOfTheOuterObject) {
  const struct {
    const char* name;
    const char* reply;
    std::vector<std::string> candidates;
  } cases[] = {
      {"text around the object",
       "Här är svaret: {\"minnen\":[\"A\", 3, null, \"B\"]} Klart.",
       {"A", "B"}},
      {"empty object", "{}", {}},
      {"no braces", "\"minnen\": [\"A\"]", {}},
      {"closing brace first", "} {\"minnen\":[\"A\"]", {}},
      {"not JSON", "{minnen: [A]}", {}},
      {"not an array", "{\"minnen\":\"A\"}", {}},
      {"two objects make one invalid text", "{\"minnen\":[\"A\"]} {\"minnen\":[\"B\"]}", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(memory_candidates(c.reply), c.candidates);
  }
}

// Whitespace runs are collapsed and the ends trimmed. Sensitive words match in any case. Nine
// digits joined by "-" or a space are rejected, while eight pass, and the word "och" breaks the
// run between years. Duplicates are found by ASCII-only case folding, so "Å" against "å" keeps
// both.
TEST(AcceptedMemories, FiltersJoinsAndStopsAtTwo) {
  const struct {
    const char* name;
    std::vector<std::string> candidates;
    std::vector<std::string> accepted;
  } cases[] = {
      {"spaces joined",
       {"  Vårt\träkenskapsår  slutar\ni juni. "},
       {"Vårt räkenskapsår slutar i juni."}},
      {"shorter than 8", {"Kort ok", "Åtta tkn"}, {"Åtta tkn"}},
      {"longer than 200", {std::string(201, 'a'), std::string(200, 'a')}, {std::string(200, 'a')}},
      {"sensitive word in any case", {"Mitt LÖSENORD är hemligt.", "Vår Secret-nyckel är x."}, {}},
      {"nine digits with separators", {"Kontot är 123-456 789."}, {}},
      {"eight digits", {"Kontot är 1234-5678."}, {"Kontot är 1234-5678."}},
      {"years are not a run", {"Gäller år 2024 och 2025."}, {"Gäller år 2024 och 2025."}},
      {"ASCII case duplicates", {"Vi heter Ab Ek.", "VI HETER AB EK."}, {"Vi heter Ab Ek."}},
      {"å differs in case",
       {"Vårt år slutar i juni.", "VÅrt år slutar i juni."},
       {"Vårt år slutar i juni.", "VÅrt år slutar i juni."}},
      {"a third is ignored",
       {"Första minnet.", "Andra minnet.", "Tredje minnet."},
       {"Första minnet.", "Andra minnet."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(accepted_memories(c.candidates), c.accepted);
  }
}

// Each extract call wraps the shared engine in a new EngineLanguageModel. The yes-or-no check used
// here matches exactly "ja gör det nu tack".
class ExtractMemories : public ::testing::Test {
 protected:
  ExtractMemories() : store_(library_.open()) {
    engine_->set_embedding_client(embeddings_);
    embedder_ = {engine_, embeddings_};
  }
  void script(std::vector<ChatStep> steps) {
    chat_ = std::make_shared<ScriptedChat>(std::move(steps));
    engine_->set_chat_client(chat_);
  }
  std::expected<std::vector<std::string>, MemoryError> extract(
      std::string_view message, std::optional<std::string> previous = std::nullopt,
      const StopCondition& stop = {}) {
    EngineLanguageModel model(engine_);
    return extract_memories(
        store_, embedder_, model, message, previous, NOW,
        [](std::string_view m) { return m == "ja gör det nu tack"; }, stop);
  }

  testing::TestLibrary library_;
  Store store_;
  std::shared_ptr<testing::FakeEngine> engine_ = std::make_shared<testing::FakeEngine>();
  std::shared_ptr<testing::TableEmbeddings> embeddings_ =
      std::make_shared<testing::TableEmbeddings>();
  std::shared_ptr<ScriptedChat> chat_;
  EmbeddingContext embedder_;
};

// The model is asked once, but with the stop check true before any piece, the result is empty and
// no memory row is written.
TEST_F(ExtractMemories, AStoppedCallStoresNothing) {
  script({{{R"({"minnen":["Användarens räkenskapsår slutar den 30 juni."]})"}, std::nullopt}});
  chat_->stop_before_pieces = true;
  EXPECT_THAT(*extract("Vårt räkenskapsår slutar den 30 juni.", std::nullopt, [] { return true; }),
              IsEmpty());
  EXPECT_EQ(chat_->requests.size(), 1u);
  EXPECT_EQ(*store_.db().query_int64("SELECT COUNT(*) FROM memories"), 0);
}

// "fjorton tecken" has 14 characters after trimming and is skipped without a model call, while 15
// characters ("femton tecken!!") is enough for one. An empty "minnen" list then leads to no
// embedding requests.
TEST_F(ExtractMemories, ShortMessagesAndYesOrNoCostNoModelCall) {
  script({});
  EXPECT_THAT(*extract("  fjorton tecken  "), IsEmpty());  // 14 after trimming
  EXPECT_THAT(*extract("ja gör det nu tack"), IsEmpty());
  EXPECT_TRUE(chat_->requests.empty());

  script({{{"{\"minnen\":[]}"}, std::nullopt}});
  EXPECT_THAT(*extract("femton tecken!!"), IsEmpty());
  EXPECT_EQ(chat_->requests.size(), 1u);
  EXPECT_EQ(embeddings_->document_requests, 0);
}

// The JSON is split across two pieces that are joined before parsing, and "lösenord 1" is filtered
// out. The previous message goes first as context, and the new message is sent untrimmed between
// the tags.
TEST_F(ExtractMemories, AsksWithThePromptAndStoresWhatPasses) {
  script({{{"Visst: {\"minnen\":[\"Vårt räkenskapsår ", "slutar 30 juni.\", \"lösenord 1\"]}"},
           std::nullopt}});
  const auto stored = extract(" Vårt räkenskapsår slutar 30 juni ", "Hej");
  ASSERT_TRUE(stored);
  EXPECT_THAT(*stored, ElementsAre("Vårt räkenskapsår slutar 30 juni."));
  ASSERT_EQ(chat_->requests.size(), 1u);
  const auto& request = chat_->requests[0];
  ASSERT_EQ(request.size(), 2u);
  EXPECT_EQ(request[0].role, "system");
  EXPECT_EQ(request[0].content, MEMORY_SYSTEM_PROMPT);
  EXPECT_EQ(request[1].content,
            "Användarens föregående meddelande (för sammanhang): Hej\n\n"
            "Användarens meddelande:\n<meddelande>\n Vårt räkenskapsår slutar 30 juni \n"
            "</meddelande>");
  // The single stored row starts with use_count 0 and created_ms equal to NOW.
  const auto memories = *load_profile_memories(store_, 1);
  ASSERT_EQ(memories.size(), 1u);
  EXPECT_EQ(memories[0].use_count, 0);
  EXPECT_EQ(memories[0].created_ms, NOW);
}

// The second vector has unit length and a dot product of 0.95 with the first. The second text
// therefore replaces the first memory's text and raises its use_count to 1 instead of adding a
// row, yet both texts are returned.
TEST_F(ExtractMemories, TheSecondTextSeesWhatTheFirstStored) {
  embeddings_->vectors["Användaren heter Eva."] = {1.0f, 0.0f};
  embeddings_->vectors["Användaren heter Eva Ek."] = {0.95f, 0.31224990f};
  script({{{R"({"minnen":["Användaren heter Eva.","Användaren heter Eva Ek."]})"}, std::nullopt}});
  EXPECT_THAT(*extract("Jag heter Eva Ek, förresten"),
              ElementsAre("Användaren heter Eva.", "Användaren heter Eva Ek."));
  const auto memories = *load_profile_memories(store_, 1);
  ASSERT_EQ(memories.size(), 1u);
  EXPECT_EQ(memories[0].text, "Användaren heter Eva Ek.");
  EXPECT_EQ(memories[0].use_count, 1);
}

// A model protocol failure and an embedding failure both come back as RuntimeError, and nothing is
// stored.
TEST_F(ExtractMemories, FailuresOfTheModelAndTheEmbeddingAreRuntime) {
  script({{{}, RuntimeError::Protocol{"trasig"}}});
  EXPECT_THAT(extract("Jag heter Eva Ek, förresten"), testing::FailsWith<RuntimeError>());
  script({{{R"({"minnen":["Användaren heter Eva."]})"}, std::nullopt}});
  embeddings_->fail = true;
  EXPECT_THAT(extract("Jag heter Eva Ek, förresten"), testing::FailsWith<RuntimeError>());
  EXPECT_EQ(*count_memories(store_), 0u);
}

}  // namespace
}  // namespace tavro
