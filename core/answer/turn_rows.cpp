#include "core/answer/turn_rows.hpp"

#include <string>

namespace tavro {

LibraryResult<void> insert_turn_row(Store& store, std::int64_t conversation_id,
                                    std::int64_t message_id, std::string_view question,
                                    std::string_view digest, std::int64_t profile_id,
                                    std::span<const std::byte> vector) {
  // Texts go in as std::string: an empty view without data would be bound as NULL.
  TAVRO_TRY(store.db().execute(
      "INSERT INTO turn_vectors(conversation_id, message_id, question, digest, profile_id, "
      "vector) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
      conversation_id, message_id, std::string(question), std::string(digest), profile_id, vector));
  return {};
}

LibraryResult<std::vector<TurnRow>> turn_rows(Store& store, std::int64_t conversation_id,
                                              std::int64_t profile_id) {
  auto stmt =
      TAVRO_TRY(store.db().prepare("SELECT question, digest, vector FROM turn_vectors "
                                   "WHERE conversation_id = ?1 AND profile_id = ?2 ORDER BY id"));
  stmt.bind_all(conversation_id, profile_id);
  std::vector<TurnRow> rows;
  // step yields true while rows remain. A failing step returns its error through TAVRO_TRY, and
  // the rows already read are dropped.
  while (TAVRO_TRY(stmt.step())) {
    rows.push_back({stmt.column_text(0), stmt.column_text(1), stmt.column_blob(2)});
  }
  return rows;
}

}  // namespace tavro
