// Earlier turns: digests, and which stored turns a question recalls.
#include "core/answer/earlier_turns.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/answer/conversation_store.hpp"
#include "core/answer/history.hpp"
#include "core/answer/turn_rows.hpp"
#include "tests/support/library.hpp"
#include "tests/support/matchers.hpp"

namespace tavro {
namespace {

using ::testing::ElementsAre;
using testing::FailsWith;
using ::testing::Field;
using testing::Succeeds;

// turn_digest removes each citation together with the space before it ("licensen [S1]?" becomes
// "licensen?") and turns newlines into spaces, so a question and an answer spanning several lines
// become one line of "Fråga: … Svar: …".
TEST(TurnDigest, BothHalvesWithoutCitationsOnOneLine) {
  EXPECT_EQ(turn_digest("Vad kostar\nlicensen [S1]?", "Den kostar 5 kr [S2].\nPer år."),
            "Fråga: Vad kostar licensen? Svar: Den kostar 5 kr. Per år.");
  // An answer past 300 characters without a sentence end in its second half.
  const std::string digest = turn_digest("F?", std::string(400, 'a'));
  // With no sentence end to cut at, the answer is cut at exactly 300 characters and "…" is
  // appended; the question half "F?" is left whole.
  EXPECT_EQ(digest, "Fråga: F? Svar: " + std::string(300, 'a') + "…");
}

// The role must equal "user" exactly: "User" is dropped along with "assistant", and the kept texts
// stay in input order.
TEST(UserTurnTexts, OnlyExactlyUserInOrder) {
  EXPECT_THAT(user_turn_texts({chat_message_user("a"),
                               {"assistant", "b", {}},
                               {"User", "c", {}},
                               chat_message_user("d")}),
              ElementsAre("a", "d"));
}

// Sets up two embedding profiles with two dimensions each, one conversation and one stored
// exchange; every turn vector the tests add points at that exchange's message id.
class RelatedTurnsTest : public ::testing::Test {
 protected:
  RelatedTurnsTest() {
    const char* profiles =
        "INSERT INTO embedding_profiles(id, model, revision, quantization, dimensions, "
        "normalized) VALUES (1, 'e', 'r', 'q', 2, 1), (2, 'e2', 'r', 'q', 2, 1)";
    // The profiles must exist before any turn vector names profile id 1 or 2.
    EXPECT_THAT(store_.db().execute(profiles), Succeeds());
    conversation_ = *create_conversation(store_);
    Answer answer;
    answer.text = "Svar";
    // store_exchange provides the message id that insert_turn_vector needs for every turn.
    message_ = *store_exchange(store_, conversation_, "Fråga", answer, "tavro");
  }

  // A turn whose vector has the similarity `s` with QUERY.
  void turn(const std::string& question, float s, std::int64_t profile = 1) {
    // QUERY is {1, 0}, so the 0.5 in the second component meets a zero and only s counts. The
    // digest is "D " plus the question, which the expected TurnMatch values below repeat.
    ASSERT_THAT(insert_turn_vector(store_, conversation_, message_, question, "D " + question,
                                   profile, std::vector<float>{s, 0.5f}),
                Succeeds());
  }
  LibraryResult<std::vector<TurnMatch>> related(const std::vector<std::string>& excluded = {}) {
    // The 1 here is the profile asked for, which is why the profile-2 turn at 1.0 never comes
    // back.
    return related_turns(store_, conversation_, QUERY, 1, excluded);
  }

  // QUERY has two components to match the dimensions 2 declared for both profiles.
  const std::vector<float> QUERY = {1.0f, 0.0f};
  testing::TestLibrary library_;
  Store store_ = library_.open();
  std::int64_t conversation_ = 0;
  std::int64_t message_ = 0;
};

// Covers the threshold, the cap of two, ordering by similarity, the profile filter, and a stored
// vector blob too short to be read.
TEST_F(RelatedTurnsTest, TheTwoMostSimilarFromTheThresholdOn) {
  turn("Låg?", 0.39f);
  turn("Mitt?", 0.5f);
  turn("Gräns?", 0.4f);
  turn("Bäst?", 0.9f);
  turn("Näst bäst?", 0.8f);
  // This turn would rank first if profiles were mixed, so its absence shows the profile filter.
  turn("Annan profil?", 1.0f, 2);
  // The vector blob here has four bytes, fewer than two floats need; that row must neither appear
  // in the result nor make the query fail.
  ASSERT_THAT(store_.db().execute("INSERT INTO turn_vectors(conversation_id, message_id, question, "
                                  "digest, profile_id, vector) VALUES (?1, ?2, 'Kort?', 'D', 1, "
                                  "x'0000803F')",
                                  conversation_, message_),
              Succeeds());

  const auto matches = related();
  ASSERT_THAT(matches, Succeeds());
  // "Mitt?" at 0.5 and "Gräns?" at 0.4 also pass the threshold, so only two results shows the cap,
  // and 0.9 before 0.8 shows descending order.
  EXPECT_THAT(*matches, ElementsAre(TurnMatch{"Bäst?", "D Bäst?", 0.9f},
                                    TurnMatch{"Näst bäst?", "D Näst bäst?", 0.8f}));

  // "Lika?" ties with "Mitt?" at 0.5 and is inserted after it.
  turn("Lika?", 0.5f);
  // value() makes the deletion fail loudly instead of leaving stale rows behind.
  store_.db().execute("DELETE FROM turn_vectors WHERE question IN ('Bäst?', 'Näst bäst?')").value();
  // Equal similarities keep the order of the rows; 0.4 itself is recalled, 0.39 is not.
  EXPECT_THAT(*related(), ElementsAre(Field(&TurnMatch::question, "Mitt?"),
                                      Field(&TurnMatch::question, "Lika?")));
  store_.db().execute("DELETE FROM turn_vectors WHERE question IN ('Mitt?', 'Lika?')").value();
  // Only "Gräns?" remains above the line, which shows that 0.4 is included while "Låg?" at 0.39 is
  // not.
  EXPECT_THAT(*related(), ElementsAre(Field(&TurnMatch::question, "Gräns?")));
}

// The exclusions are the user texts of the prompt history, which strip citations and
// cut long questions; a turn is still left out when its question was altered that way.
TEST_F(RelatedTurnsTest, TurnsStillInThePromptHistoryAreNotRecalled) {
  // At 500 characters this is longer than prompt_history keeps for a user message, so its excluded
  // form is a cut text ending in "…".
  const std::string long_question = std::string(499, 'x') + "?";
  const std::string cited = "Vad sa du om priset [S1]?";
  const std::string spaced = "  Vad gäller för 2026?  ";
  for (const auto& q : {long_question, cited, spaced}) turn(q, 0.9f);
  // At 0.8 this turn ranks below the three 0.9 turns, so it is recalled alone only if all three
  // are excluded.
  turn("Inte i historiken?", 0.8f);

  std::vector<ChatMessage> history;
  for (const auto& q : {long_question, cited, spaced}) {
    history.push_back(chat_message_user(q));
    history.push_back({"assistant", "Svar.", {}});
  }
  const auto excluded = user_turn_texts(prompt_history(history));
  // One exclusion per user/assistant pair, so none of the three altered questions was dropped by
  // prompt_history.
  ASSERT_EQ(excluded.size(), 3u);

  EXPECT_THAT(*related(excluded), ElementsAre(Field(&TurnMatch::question, "Inte i historiken?")));
  // Callers that pass the questions as asked are served too.
  EXPECT_THAT(*related({long_question, cited, spaced}),
              ElementsAre(Field(&TurnMatch::question, "Inte i historiken?")));
}

// Once the table is gone, both the read path and the write path report DbError rather than an
// empty result.
TEST_F(RelatedTurnsTest, AnUnreadableTableIsADbError) {
  ASSERT_THAT(store_.db().execute("DROP TABLE turn_vectors"), Succeeds());
  EXPECT_THAT(related(), FailsWith<DbError>());
  EXPECT_THAT(insert_turn_vector(store_, conversation_, message_, "F?", "D", 1, QUERY),
              FailsWith<DbError>());
}

}  // namespace
}  // namespace tavro
