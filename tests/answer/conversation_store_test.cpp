// Conversations, exchanges and their sources as stored in the library.
#include "core/answer/conversation_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/answer/answer_payload.hpp"
#include "core/store/settings.hpp"
#include "tests/support/library.hpp"
#include "tests/support/matchers.hpp"
#include "tests/support/recording_app.hpp"

namespace tavro {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::Succeeds;
using ::testing::UnorderedElementsAre;

// This unwraps a result or throws with the error's text. GoogleTest then reports the exception as
// a failure of the test, including when it is thrown from the fixture's constructor.
template <class T, class E>
T value_of(std::expected<T, E> result) {
  if (!result) throw std::runtime_error(result.error().text());
  return *std::move(result);
}

// A library with one source, documents with hashes and their chunks.
class ConversationStoreTest : public ::testing::Test {
 protected:
  ConversationStoreTest() {
    // Source row 1 must exist because every document inserted by document_chunk names source_id 1.
    value_of(db().execute("INSERT INTO sources(id, root_path) VALUES (1, '/bibliotek')"));
  }

  Database& db() { return store_.db(); }

  std::int64_t scalar(const std::string& sql) { return value_of(db().query_int64(sql)); }

  // A document with `hash` (none: NULL) and one chunk; the chunk's id.
  std::int64_t document_chunk(std::int64_t document, std::optional<std::string> hash) {
    // A nullopt hash is bound as NULL, so a document can have no hash.
    value_of(
        db().execute("INSERT INTO documents(id, source_id, rel_path, hash) VALUES (?1, 1, ?2, ?3)",
                     document, "dok" + std::to_string(document) + ".md", hash));
    value_of(db().execute("INSERT INTO chunks(document_id, ordinal, text) VALUES (?1, 0, 'text')",
                          document));
    // The last insert was the chunk, so this returns the chunk's own generated id, which need not
    // equal the document id.
    return db().last_insert_rowid();
  }

  // Only the chunk id, document id and label are set; these are all the fields this test reads
  // back from the stored sources.
  static PromptSource source(std::string label, std::int64_t chunk, std::int64_t document) {
    SearchHit hit;
    hit.chunk_id = chunk;
    hit.document_id = document;
    return PromptSource{std::move(hit), std::move(label)};
  }

  static Answer answer_with(std::vector<PromptSource> sources, std::string text = "Svar") {
    Answer answer;
    answer.text = std::move(text);
    answer.sources = std::move(sources);
    return answer;
  }

  std::optional<std::string> setting() {
    return value_of(get_setting(store_, CURRENT_CONVERSATION_KEY));
  }

  // (chunk id or -1 for none, hash, label) of a message's sources, by label.
  std::vector<std::string> sources_of(std::int64_t message_id) {
    auto stmt = value_of(db().prepare(
        "SELECT chunk_id, document_hash, label FROM message_sources WHERE message_id = ?1 "
        "ORDER BY label"));
    stmt.bind(1, message_id);
    std::vector<std::string> rows;
    // Rows come out ordered by label, so the output order is stable. A NULL chunk is shown as -1
    // and a NULL hash as an empty string, which gives the double space in the expected rows.
    while (value_of(stmt.step())) {
      rows.push_back(std::to_string(stmt.column_optional_int64(0).value_or(-1)) + " " +
                     stmt.column_text(1) + " " + stmt.column_text(2));
    }
    return rows;
  }

  testing::TestLibrary library_;
  Store store_ = library_.open();
};

// Accepted forms are at most one leading sign and then only digits, within int64. Whitespace, a
// second sign, a decimal point or overflow all give nullopt, as does an absent setting.
TEST(ParseConversationId, AcceptsOneSignAndDigitsOnly) {
  const struct {
    const char* name;
    std::optional<std::string> text;
    std::optional<std::int64_t> id;
  } cases[] = {
      {"plain", "7", 7},
      {"leading plus", "+7", 7},
      {"negative", "-7", -7},
      {"largest", "9223372036854775807", INT64_MAX},
      {"smallest", "-9223372036854775808", INT64_MIN},
      {"absent", std::nullopt, std::nullopt},
      {"empty", "", std::nullopt},
      {"lone plus", "+", std::nullopt},
      {"lone minus", "-", std::nullopt},
      {"two signs", "+-7", std::nullopt},
      {"trailing space", "7 ", std::nullopt},
      {"leading space", " 7", std::nullopt},
      {"letters", "abc", std::nullopt},
      {"decimal point", "7.0", std::nullopt},
      {"out of range", "99999999999999999999", std::nullopt},
      {"just past the largest", "9223372036854775808", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_conversation_id(c.text), c.id);
  }
}

TEST_F(ConversationStoreTest, FirstExchangeStartsAConversationThatTheNextJoins) {
  // The first call creates a conversation titled "Samtal" and records its id in the setting. The
  // second call reads that id back and creates nothing new.
  const auto first = value_of(current_or_new_conversation(store_));
  EXPECT_EQ(setting(), std::to_string(first));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM conversations WHERE title = 'Samtal'"), 1);

  EXPECT_EQ(value_of(current_or_new_conversation(store_)), first);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM conversations"), 1);
}

TEST_F(ConversationStoreTest, UnreadableSettingIsReplacedByANewConversation) {
  value_of(db().execute("INSERT INTO conversations(id, title) VALUES (7, 'Samtal')"));
  for (const std::string text : {"7 ", "abc", "", "99999999999999999999"}) {
    SCOPED_TRACE(text);
    // Each of these values fails to parse, so a new conversation replaces it and its id is written
    // over the setting, even though conversation 7 exists.
    value_of(set_setting(store_, CURRENT_CONVERSATION_KEY, text));
    const auto id = value_of(current_or_new_conversation(store_));
    EXPECT_NE(id, 7);
    EXPECT_EQ(setting(), std::to_string(id));
  }
  // "+7" parses to 7, so conversation 7 is used and the setting keeps its text as written.
  value_of(set_setting(store_, CURRENT_CONVERSATION_KEY, "+7"));
  EXPECT_EQ(value_of(current_or_new_conversation(store_)), 7);
  EXPECT_EQ(setting(), "+7");
}

TEST_F(ConversationStoreTest, ExchangeStoresBothTurnsAndEverySourceWithItsHash) {
  const auto conversation = value_of(create_conversation(store_));
  const auto c1 = document_chunk(1, "hash1");
  const auto c2 = document_chunk(2, std::nullopt);
  // The exchange writes the user turn and then the assistant turn, and returns the id of the
  // assistant turn, the newest row. Only the assistant row carries the model name; the user row's
  // model is empty.
  const auto id = value_of(store_exchange(store_, conversation, "Vad kostar licensen?",
                                          answer_with({source("S1", c1, 1), source("S2", c2, 2)}),
                                          ANSWER_MODEL_NAME));

  auto stmt =
      value_of(db().prepare("SELECT conversation_id, role, text, model FROM messages ORDER BY id"));
  std::vector<std::string> rows;
  while (value_of(stmt.step())) {
    rows.push_back(std::to_string(stmt.column_int64(0)) + "|" + stmt.column_text(1) + "|" +
                   stmt.column_text(2) + "|" + stmt.column_text(3));
  }
  const auto c = std::to_string(conversation);
  EXPECT_THAT(rows,
              ElementsAre(c + "|user|Vad kostar licensen?|", c + "|assistant|Svar|gemma-4-e4b"));
  EXPECT_EQ(scalar("SELECT MAX(id) FROM messages"), id);
  // Each source keeps its chunk and the document's hash at storing time. Document 2 has a NULL
  // hash, so its hash is stored as empty.
  EXPECT_THAT(sources_of(id),
              ElementsAre(std::to_string(c1) + " hash1 S1", std::to_string(c2) + "  S2"));
}

TEST_F(ConversationStoreTest, AnswerWithoutSourcesStoresTwoMessagesOnly) {
  const auto conversation = value_of(create_conversation(store_));
  ASSERT_THAT(store_exchange(store_, conversation, "", answer_with({}, ""), ANSWER_MODEL_NAME),
              Succeeds());
  // An empty question and an empty answer still give both rows; with no sources, no source rows
  // are written.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages WHERE text = ''"), 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM message_sources"), 0);
}

TEST_F(ConversationStoreTest, CancelledAnswerIsStoredWithItsPartialText) {
  const auto conversation = value_of(create_conversation(store_));
  const auto answer = answer_with({}, "Licensen kostar");
  const auto id = value_of(
      store_exchange(store_, conversation, "Vad kostar licensen?", answer, ANSWER_MODEL_NAME));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages WHERE id = " + std::to_string(id) +
                   " AND text = 'Licensen kostar' AND model = 'gemma-4-e4b'"),
            1);
  EXPECT_TRUE(build_answer_payload(id, answer, true).cancelled);
}

// The document (and with it its chunk) was deleted between the search and the storing:
// the exchange is still stored, the source marked stale by its empty hash and lost chunk.
TEST_F(ConversationStoreTest, SourceOfADeletedDocumentIsStoredWithoutHashOrChunk) {
  const auto conversation = value_of(create_conversation(store_));
  const auto kept = document_chunk(1, "hash1");
  const auto gone = document_chunk(2, "hash2");
  value_of(db().execute("DELETE FROM documents WHERE id = 2"));

  const auto id = store_exchange(store_, conversation, "Fråga",
                                 answer_with({source("S1", kept, 1), source("S2", gone, 2)}),
                                 ANSWER_MODEL_NAME);
  ASSERT_THAT(id, Succeeds());
  // The deleted document has no hash to copy and no chunk to point to, so the source is stored
  // with a NULL chunk (shown as -1) and an empty hash, but it keeps its label.
  EXPECT_THAT(sources_of(*id), ElementsAre(std::to_string(kept) + " hash1 S1", "-1  S2"));
}

TEST_F(ConversationStoreTest, FailedExchangeLeavesNothingBehind) {
  const auto conversation = value_of(create_conversation(store_));
  const auto chunk = document_chunk(1, "hash1");
  const struct {
    const char* name;
    std::int64_t conversation;
    Answer answer;
  } cases[] = {
      {"conversation gone", conversation + 100, answer_with({source("S1", chunk, 1)})},
      {"repeated label", conversation,
       answer_with({source("S1", chunk, 1), source("S1", chunk, 1)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each failing call leaves no message rows and no source rows, so either the whole exchange is
    // undone or none of it is written.
    EXPECT_FALSE(store_exchange(store_, c.conversation, "Fråga", c.answer, ANSWER_MODEL_NAME));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages"), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM message_sources"), 0);
  }
  // The connection is left usable: no transaction stays open.
  EXPECT_THAT(store_exchange(store_, conversation, "Fråga", answer_with({}), ANSWER_MODEL_NAME),
              Succeeds());
}

TEST_F(ConversationStoreTest, RecentlyCitedDocumentsComeFromTheTwoNewestReplies) {
  const auto conversation = value_of(create_conversation(store_));
  const auto other = value_of(create_conversation(store_));
  const auto c1 = document_chunk(1, "h");
  const auto c2 = document_chunk(2, "h");
  const auto c3 = document_chunk(3, "h");
  // store_exchange is given the conversation explicitly, so these exchanges do not depend on the
  // current-conversation setting.
  const auto store = [&](std::int64_t in, std::vector<PromptSource> sources) {
    value_of(
        store_exchange(store_, in, "Fråga", answer_with(std::move(sources)), ANSWER_MODEL_NAME));
  };
  store(conversation, {source("S1", c3, 3)});
  store(conversation, {source("S1", c1, 1), source("S2", c2, 2)});
  store(other, {source("S1", c3, 3)});
  store(conversation, {source("S1", c1, 1)});
  // The two newest replies in this conversation cite documents {1} and {1, 2}, which gives {1, 2}.
  // Document 3 is cited only by an older reply here and by a reply in the other conversation, so
  // it is left out.
  EXPECT_THAT(value_of(recently_cited_documents(store_, conversation)), UnorderedElementsAre(1, 2));

  // A deleted chunk drops out through the join.
  value_of(db().execute("DELETE FROM documents WHERE id = 2"));
  EXPECT_THAT(value_of(recently_cited_documents(store_, conversation)), ElementsAre(1));

  // Two replies without sources (memory commands) hide the earlier citations.
  value_of(store_direct_reply(store_, "Vad kommer du ihåg?", "Inget.", {}, EventSink()));
  value_of(set_setting(store_, CURRENT_CONVERSATION_KEY, std::to_string(conversation)));
  store(conversation, {});
  store(conversation, {});
  // The two newest replies in this conversation cite nothing, so the earlier citations fall
  // outside the window.
  EXPECT_THAT(value_of(recently_cited_documents(store_, conversation)), IsEmpty());
}

TEST_F(ConversationStoreTest, DirectReplyIsShownThenStoredWithItsSourcesAsValidLabels) {
  const auto c1 = document_chunk(1, "hash1");
  const auto c2 = document_chunk(2, "hash2");
  auto app = std::make_shared<testing::RecordingApp>();
  const auto payload =
      store_direct_reply(store_, "Skriv en sammanfattning", "Klart.",
                         {source("S1", c1, 1), source("S2", c2, 2)}, EventSink(app));
  ASSERT_THAT(payload, Succeeds());
  EXPECT_THAT(app->payloads(), ElementsAre(R"({"type":"token","text":"Klart."})"));
  EXPECT_EQ(payload->text, "Klart.");
  EXPECT_THAT(payload->valid_labels, ElementsAre("S1", "S2"));
  EXPECT_THAT(payload->invalid_labels, IsEmpty());
  EXPECT_FALSE(payload->cancelled);
  EXPECT_FALSE(payload->abstained);
  EXPECT_EQ(payload->prompt_tokens, 0u);
  ASSERT_EQ(payload->sources.size(), 2u);
  EXPECT_EQ(payload->sources[1].chunk_id, c2);

  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages WHERE role = 'assistant' AND model = 'tavro'"),
            1);
  EXPECT_EQ(setting(), std::to_string(scalar("SELECT conversation_id FROM messages LIMIT 1")));
  // Each given source is stored with its chunk and the document's current hash, as for an answered
  // exchange.
  EXPECT_THAT(sources_of(payload->message_id),
              ElementsAre(std::to_string(c1) + " hash1 S1", std::to_string(c2) + " hash2 S2"));
}

TEST_F(ConversationStoreTest, DirectReplyIsShownEvenWhenStoringFails) {
  // Unlike the unreadable values above, "42" parses, so it is used as it stands. Storing then
  // fails because no such conversation exists.
  value_of(set_setting(store_, CURRENT_CONVERSATION_KEY, "42"));  // no such conversation
  auto app = std::make_shared<testing::RecordingApp>();
  EXPECT_FALSE(store_direct_reply(store_, "Glöm allt", "Glömt.", {}, EventSink(app)));
  // The token event was sent before the store failed, so the reply is shown anyway, while no
  // message is kept.
  EXPECT_EQ(app->payloads().size(), 1u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages"), 0);
}

}  // namespace
}  // namespace tavro
