// The stored turns of conversations and the answer timings: one owner per table.
#include "core/answer/turn_rows.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "core/service/status_stats.hpp"
#include "core/answer/conversation_store.hpp"
#include "tests/support/library.hpp"
#include "tests/support/matchers.hpp"

namespace tavro {
namespace {

using ::testing::ElementsAre;
using testing::FailsWith;
using testing::Succeeds;

// Builds a blob from integer values, used for vectors stored as raw bytes.
std::vector<std::byte> bytes(std::initializer_list<int> values) {
  std::vector<std::byte> out;
  for (const int v : values) out.push_back(static_cast<std::byte>(v));
  return out;
}

class TurnRowsTest : public ::testing::Test {
 protected:
  // Every test starts with two embedding profile rows, ids 1 and 2, which the turn rows below name
  // as their profile.
  TurnRowsTest() {
    const char* profiles =
        "INSERT INTO embedding_profiles(id, model, revision, quantization, dimensions, "
        "normalized) VALUES (1, 'e', 'r', 'q', 2, 1), (2, 'e2', 'r', 'q', 2, 1)";
    EXPECT_THAT(store_.db().execute(profiles), Succeeds());
  }

  // A conversation with one stored exchange: (conversation, assistant message).
  std::pair<std::int64_t, std::int64_t> exchange() {
    // Creates a conversation and stores one question and answer in it. The returned message id is
    // the one turn rows attach to.
    const auto conversation = *create_conversation(store_);
    Answer answer;
    answer.text = "Svar";
    return {conversation, *store_exchange(store_, conversation, "Fråga", answer, "tavro")};
  }

  testing::TestLibrary library_;
  Store store_ = library_.open();
};

// Of the four rows, only the two for this conversation and profile 1 come back, in the order they
// were inserted. The row with an empty question, text and blob is returned unchanged.
TEST_F(TurnRowsTest, RowsOfOneConversationAndProfileInTheirOrder) {
  const auto [conversation, message] = exchange();
  const auto [other, other_message] = exchange();
  const auto blob = bytes({0, 0, 128, 63, 1});  // 1.0f and a stray byte, kept as stored
  ASSERT_THAT(insert_turn_row(store_, conversation, message, "Första?", "D1", 1, blob), Succeeds());
  ASSERT_THAT(insert_turn_row(store_, conversation, message, "Annan profil?", "D", 2, blob),
              Succeeds());
  ASSERT_THAT(insert_turn_row(store_, other, other_message, "Annat samtal?", "D", 1, blob),
              Succeeds());
  ASSERT_THAT(insert_turn_row(store_, conversation, message, "", "", 1, {}), Succeeds());

  const auto rows = turn_rows(store_, conversation, 1);
  ASSERT_THAT(rows, Succeeds());
  EXPECT_THAT(*rows, ElementsAre(TurnRow{"Första?", "D1", blob}, TurnRow{"", "", {}}));
}

TEST_F(TurnRowsTest, RowsGoWithTheirConversationAndARowForNoMessageFails) {
  const auto [conversation, message] = exchange();
  ASSERT_THAT(insert_turn_row(store_, conversation, message, "F?", "D", 1, bytes({1, 2, 3, 4})),
              Succeeds());
  // No message has an id 100 past the stored one, so the insert fails with a DbError instead of
  // storing the row.
  EXPECT_THAT(insert_turn_row(store_, conversation, message + 100, "F?", "D", 1, {}),
              FailsWith<DbError>());
  // After the conversations are deleted, reading the old conversation succeeds and gives no rows.
  ASSERT_THAT(store_.db().execute("DELETE FROM conversations"), Succeeds());
  EXPECT_TRUE(turn_rows(store_, conversation, 1)->empty());
}

}  // namespace
}  // namespace tavro
