/*
 * Keeps conversations in the database. The current conversation is remembered as a setting and
 * made on first use, and each exchange is stored as a user message and an assistant message with
 * the assistant's sources. Each source row keeps the document's hash at storage time, which
 * answer_sources_changed later compares with the current hash. store_direct_reply chains these
 * steps for a reply made without the model: emit the text, build the Answer, find the
 * conversation, store the exchange, build the payload.
 */
#include "core/answer/conversation_store.hpp"

#include <charconv>
#include <string>
#include <utility>

#include "core/answer/answer_payload.hpp"
#include "core/store/settings.hpp"

namespace tavro {
namespace {

constexpr std::string_view INSERT_MESSAGE_SQL =
    "INSERT INTO messages(conversation_id, role, text, model) VALUES (?1, ?2, ?3, ?4)";

// A chunk deleted since the search is stored as no chunk: the insert would otherwise
// break the foreign key and lose the whole exchange, and a null chunk is what the
// schema leaves when the deletion comes after storing, which reads as a stale answer.
constexpr std::string_view INSERT_SOURCE_SQL =
    "INSERT INTO message_sources(message_id, chunk_id, document_hash, label) "
    "VALUES (?1, (SELECT id FROM chunks WHERE id = ?2), ?3, ?4)";

constexpr std::string_view DOCUMENT_HASH_SQL = "SELECT hash FROM documents WHERE id = ?1";

// Covers the last ?2 assistant messages of the conversation; the inner join drops sources whose
// chunk is null, and the document ids come in no set order.
constexpr std::string_view RECENTLY_CITED_SQL =
    "SELECT DISTINCT c.document_id FROM message_sources ms "
    "JOIN chunks c ON c.id = ms.chunk_id "
    "WHERE ms.message_id IN (SELECT id FROM messages "
    "WHERE conversation_id = ?1 AND role = 'assistant' ORDER BY id DESC LIMIT ?2)";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The stored hash of the document, or the empty text when there is none to read: a
// missing hash only makes the answer look stale later, never loses the exchange.
std::string document_hash_or_empty(Database& db, std::int64_t document_id) {
  auto stmt = db.prepare(DOCUMENT_HASH_SQL);
  if (!stmt) return {};
  stmt->bind(1, document_id);
  const auto row = stmt->step();
  // Both a failed step and a missing row give the empty hash.
  if (!row || !*row) return {};
  return stmt->column_optional_text(0).value_or(std::string());
}

}  // namespace

std::optional<std::int64_t> parse_conversation_id(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view digits = *text;
  // "+42" gives 42 and "-7" gives -7, while "-", "4a" and " 42" give nothing, because what follows
  // the sign must be all ASCII digits.
  std::string_view number = digits;  // what from_chars reads: "-" kept, "+" not
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    digits.remove_prefix(1);
    if (number.front() == '+') number.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (const char c : digits) {
    if (!is_digit(c)) return std::nullopt;
  }
  std::int64_t id = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), id);
  // A number beyond the int64 range, such as twenty nines, sets an error and gives nothing.
  if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return id;
}

LibraryResult<std::int64_t> create_conversation(Store& store) {
  TAVRO_TRY(store.db().execute("INSERT INTO conversations(title) VALUES (?1)", CONVERSATION_TITLE));
  return store.db().last_insert_rowid();
}

LibraryResult<std::int64_t> current_or_new_conversation(Store& store) {
  const auto setting = TAVRO_TRY(get_setting(store, CURRENT_CONVERSATION_KEY));
  // A missing or unparsable setting leads to a new conversation, whose id is then stored as the
  // current one.
  if (const auto id = parse_conversation_id(setting)) return *id;
  const std::int64_t id = TAVRO_TRY(create_conversation(store));
  TAVRO_TRY(set_setting(store, CURRENT_CONVERSATION_KEY, std::to_string(id)));
  return id;
}

LibraryResult<std::int64_t> store_exchange(Store& store, std::int64_t conversation_id,
                                           std::string_view question, const Answer& answer,
                                           std::string_view model) {
  Database& db = store.db();
  // The messages and sources are committed together; an early return through TAVRO_TRY skips the
  // commit.
  auto transaction = TAVRO_TRY(Transaction::begin(db));
  // Texts go in as std::string: an empty view without data would be bound as NULL.
  TAVRO_TRY(db.execute(INSERT_MESSAGE_SQL, conversation_id, "user", std::string(question), ""));
  TAVRO_TRY(db.execute(INSERT_MESSAGE_SQL, conversation_id, "assistant", answer.text,
                       std::string(model)));
  // This is read right after the assistant insert, so the sources attach to the assistant message,
  // not to the question.
  const std::int64_t message_id = db.last_insert_rowid();

  auto insert_source = TAVRO_TRY(db.prepare(INSERT_SOURCE_SQL));
  for (const auto& source : answer.sources) {
    const std::string hash = document_hash_or_empty(db, source.hit.document_id);
    insert_source.bind_all(message_id, source.hit.chunk_id, hash, source.label);
    TAVRO_TRY(insert_source.run());
    // Reset so the prepared statement can be bound and run again for the next source.
    insert_source.reset();
  }
  TAVRO_TRY(transaction.commit());
  return message_id;
}

LibraryResult<std::vector<std::int64_t>> recently_cited_documents(Store& store,
                                                                  std::int64_t conversation_id) {
  auto stmt = TAVRO_TRY(store.db().prepare(RECENTLY_CITED_SQL));
  stmt.bind_all(conversation_id, RECENT_REPLIES);
  std::vector<std::int64_t> documents;
  while (TAVRO_TRY(stmt.step())) documents.push_back(stmt.column_int64(0));
  return documents;
}

LibraryResult<bool> answer_sources_changed(Store& store, std::int64_t message_id) {
  // The LEFT JOINs keep a source whose chunk is gone or whose document is orphaned, giving NULL as
  // its current hash.
  auto rows = TAVRO_TRY(store.db().prepare(
      "SELECT ms.document_hash, CASE WHEN d.status = 'orphan' THEN NULL ELSE d.hash END "
      "FROM message_sources ms LEFT JOIN chunks c ON c.id = ms.chunk_id "
      "LEFT JOIN documents d ON d.id = c.document_id WHERE ms.message_id = ?1"));
  rows.bind(1, message_id);
  while (TAVRO_TRY(rows.step())) {
    // Any source with no current hash, or with one that differs from the stored hash, makes the
    // answer changed; a message without sources is never changed.
    if (rows.column_is_null(1) || rows.column_text_view(1) != rows.column_text_view(0)) {
      return true;
    }
  }
  return false;
}

LibraryResult<void> delete_all_conversations(Store& store) {
  TAVRO_TRY(store.db().execute("DELETE FROM conversations"));
  return {};
}

ServiceResult<AnswerPayload> store_direct_reply(Store& store, std::string_view question,
                                                std::string reply,
                                                std::vector<PromptSource> sources,
                                                const EventSink& sink) {
  // The whole reply goes to the page as one token event before anything is stored.
  sink(TokenEvent{reply});
  const Answer answer = direct_reply_answer(std::move(reply), std::move(sources));
  const std::int64_t conversation_id = TAVRO_TRY(current_or_new_conversation(store));
  const std::int64_t message_id =
      TAVRO_TRY(store_exchange(store, conversation_id, question, answer, DIRECT_REPLY_MODEL_NAME));
  return build_answer_payload(message_id, answer, false);
}

}  // namespace tavro
