// The memory commands: which messages are commands, the list reply with ages and
// strengths, and running forget and forget-all against a library.
#include "core/answer/memory_commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/service/embedding_profiles.hpp"
#include "core/vectors.hpp"
#include "tests/answer/memory_test_support.hpp"
#include "tests/support/fake_engine.hpp"
#include "tests/support/library.hpp"
#include "tests/support/matchers.hpp"

namespace tavro {
namespace {

using testing::Succeeds;

// Times here are in milliseconds.
constexpr std::int64_t HOUR = 3'600'000;
constexpr std::int64_t DAY = 24 * HOUR;
// A fixed clock, so ages and strengths come out the same on every run.
constexpr std::int64_t NOW = 1'800'000'000'000;

// Wraps the expected text in a Forget command, in the optional form parse_memory_command returns.
std::optional<MemoryCommand> forget(std::string text) {
  return MemoryCommand{MemoryCommand::Forget{std::move(text)}};
}
const std::optional<MemoryCommand> LIST = MemoryCommand{MemoryCommand::List{}};
const std::optional<MemoryCommand> FORGET_ALL = MemoryCommand{MemoryCommand::ForgetAll{}};

// In the forget cases the text comes back in lower case ("Lund" becomes "lund") and without a
// trailing period. Leading "det om", "att" or "minnet om" is removed, and "allt" followed by more
// words is a Forget rather than ForgetAll.
TEST(ParseMemoryCommand, ListForgetAndOrdinaryMessages) {
  const struct {
    const char* message;
    std::optional<MemoryCommand> command;
  } cases[] = {
      {"Vad kommer du ihåg?", LIST},
      {"visa minnet", LIST},
      {"Vad har du sparat om mig?", LIST},
      {"Vilka anteckningar har du?", LIST},
      {"VILKA MINNEN HAR DU?", LIST},
      // Cue words keep a message with memory words from being a list request.
      {"Kom ihåg att mitt företag heter Ab Ek", std::nullopt},
      {"Radera dina anteckningar", std::nullopt},
      {"Du ska komma ihåg mitt minne", std::nullopt},
      // Memory words must be whole words.
      {"Har du minnesanteckningar från mötet?", std::nullopt},
      {"Glöm allt!", FORGET_ALL},
      {"rensa minnet", FORGET_ALL},
      {"Glöm allt om projektet", forget("allt om projektet")},
      {"Glöm det om min chef", forget("min chef")},
      {"glöm att jag bor i Lund", forget("jag bor i lund")},
      {"Ta bort minnet om räkenskapsåret.", forget("räkenskapsåret")},
      {"glöm", std::nullopt},
      // "Never mind" and bare pronouns name nothing to forget; "glöm inte" is the
      // opposite of forgetting.
      {"Glöm det", std::nullopt},
      {"glöm den!", std::nullopt},
      {"Glöm detta.", std::nullopt},
      {"glöm allt det", std::nullopt},
      {"Glöm inte att jag heter Eva", std::nullopt},
      {"glöm inte", std::nullopt},
      {"Glöm det gamla kontoret", forget("det gamla kontoret")},
      {"Vad kostar licensen?", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(parse_memory_command(c.message), c.command);
  }
}

TEST(FormatMemoryList, AgesAndStrengths) {
  const std::vector<MemoryListItem> items = {
      {1, "Idag.", 0, NOW, 0},
      {2, "Framtid.", 0, NOW + DAY, 0},
      {3, "45 timmar.", 0, NOW - 45 * HOUR, 1},
      {4, "Tio dagar.", 0, NOW - 10 * DAY, 2},
      {5, "Snart borta.", 0, NOW - 29 * DAY, 0},
      {6, "Borta.", 0, NOW - 31 * DAY, 0},
  };
  EXPECT_EQ(format_memory_list(items, NOW),
            "Det här minns jag just nu (6 st):\n\n"
            "- Idag. (använt idag, styrka 100 %)\n"
            "- Framtid. (använt idag, styrka 100 %)\n"
            "- 45 timmar. (senast använt för 1 dagar sedan, styrka 94 %)\n"
            "- Tio dagar. (senast använt för 10 dagar sedan, styrka 67 %)\n"
            "- Snart borta. (senast använt för 29 dagar sedan, styrka 3 %)\n"
            "- Borta. (senast använt för 31 dagar sedan, styrka 0 %)\n"
            "\nMinnen bleknar och raderas om de inte används på en månad. Säg \"Glöm …\" och "
            "beskriv vad, eller \"Glöm allt\", om du vill att jag tar bort något.");
  // An empty store gets its own reply instead of a list with zero entries.
  EXPECT_THAT(format_memory_list({}, NOW), ::testing::StartsWith("Jag har inga minnen sparade"));
}

class RunMemoryCommand : public ::testing::Test {
 protected:
  // The same table embeddings back both the engine and the embedding context, so vectors set in a
  // test are the ones a forget query gets.
  RunMemoryCommand() : store_(library_.open()) {
    engine_->set_embedding_client(embeddings_);
    embedder_ = {engine_, embeddings_};
  }
  void add(const std::string& text, std::vector<float> vector) {
    // Looks up the profile id of the embeddings in use, creating the profile if it is missing.
    const std::int64_t profile = *ensure_profile();
    // Rows are inserted directly, with created and last-used both set to NOW, so a later list
    // shows them as used today.
    EXPECT_THAT(store_.db().execute(
                    "INSERT INTO memories(text, profile_id, vector, created_ms, last_used_ms) "
                    "VALUES (?1, ?2, ?3, ?4, ?4)",
                    text, profile, std::span<const std::byte>(vector_to_blob(vector)), NOW),
                Succeeds());
  }
  LibraryResult<std::int64_t> ensure_profile() {
    return ensure_embedding_profile(store_, embeddings_->profile());
  }
  std::expected<std::string, ServiceError> run(const std::optional<MemoryCommand>& command) {
    // Dereferences the optional; the tests only pass LIST, FORGET_ALL or forget(), all of which
    // hold a command.
    return run_memory_command(store_, embedder_, *command, NOW);
  }

  testing::TestLibrary library_;
  Store store_;
  std::shared_ptr<testing::FakeEngine> engine_ = std::make_shared<testing::FakeEngine>();
  std::shared_ptr<testing::TableEmbeddings> embeddings_ =
      std::make_shared<testing::TableEmbeddings>();
  EmbeddingContext embedder_;
};

// Asked on an empty store, forget-all gives a different reply; with three rows it reports the
// count it deleted.
TEST_F(RunMemoryCommand, ForgetAllCountsWhatItDeleted) {
  EXPECT_EQ(run(FORGET_ALL), "Jag hade inga minnen att glömma.");
  for (const char* text : {"a", "b", "c"}) add(text, {1.0f, 0.0f});
  EXPECT_EQ(run(FORGET_ALL), "Klart, jag har glömt alla 3 minnen.");
  EXPECT_EQ(*count_memories(store_), 0u);
}

// Against the two stored vectors, "mitt namn" scores 0.8 with Eva's memory and 0.6 with the other,
// and only Eva's memory is deleted. "vädret" scores −1 and 0 and deletes nothing.
TEST_F(RunMemoryCommand, ForgetDeletesTheMatchingMemoryOnly) {
  add("Användaren heter Eva.", {1.0f, 0.0f});
  add("Räkenskapsåret slutar i juni.", {0.0f, 1.0f});
  embeddings_->vectors["mitt namn"] = {0.8f, 0.6f};
  embeddings_->vectors["vädret"] = {-1.0f, 0.0f};
  EXPECT_EQ(run(forget("vädret")),
            "Jag hittar inget minne som matchar det. Säg \"Vad kommer du ihåg?\" så ser du vad "
            "jag har sparat.");
  EXPECT_EQ(run(forget("mitt namn")), "Okej, jag har glömt: Användaren heter Eva.");
  EXPECT_THAT(*run(LIST), ::testing::HasSubstr("- Räkenskapsåret slutar i juni. (använt idag"));
  EXPECT_EQ(*count_memories(store_), 1u);
}

// The embedding failure comes back as an error carrying its diagnostic text, and no memory is
// deleted.
TEST_F(RunMemoryCommand, AFailedEmbeddingIsAMessageWithItsDiagnosticForm) {
  add("Användaren heter Eva.", {1.0f, 0.0f});
  embeddings_->fail = true;
  EXPECT_THAT(run(forget("mitt namn")), testing::HasErrorText("Http(\"nere\")"));
  EXPECT_EQ(*count_memories(store_), 1u);
}

}  // namespace
}  // namespace tavro
