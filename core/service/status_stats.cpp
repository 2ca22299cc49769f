/*
 * Keeps a bounded history of answer timings in the answer_stats table. record_answer_stat appends
 * a row and then trims the table to the ANSWER_STATS_KEPT highest ids. read_answer_stats lists the
 * rows from highest id down, and delete_answer_stats empties the table.
 */
#include "core/service/status_stats.hpp"

#include "core/store/store.hpp"

namespace tavro {

DbResult<void> record_answer_stat(Store& store, const AnswerStat& stat) {
  TAVRO_TRY(store.db().execute(
      "INSERT INTO answer_stats(created_ms, first_token_ms, gen_ms, prompt_tokens, "
      "completion_tokens) VALUES (?1, ?2, ?3, ?4, ?5)",
      stat.created_ms, stat.first_token_ms, stat.gen_ms, stat.prompt_tokens,
      stat.completion_tokens));
  // Pruning goes by id, not by time. If ids run unbroken from 1 to 812 with ANSWER_STATS_KEPT at
  // 500, ids 313 to 812 stay and ids 1 to 312 go.
  return store.db().execute(
      "DELETE FROM answer_stats WHERE id NOT IN "
      "(SELECT id FROM answer_stats ORDER BY id DESC LIMIT ?1)",
      ANSWER_STATS_KEPT);
}

}  // namespace tavro

namespace tavro {

DbResult<std::vector<AnswerStat>> read_answer_stats(Store& store) {
  auto stmt = TAVRO_TRY(store.db().prepare(
      "SELECT created_ms, first_token_ms, gen_ms, completion_tokens FROM answer_stats "
      "ORDER BY id DESC"));
  std::vector<AnswerStat> rows;
  while (TAVRO_TRY(stmt.step())) {
    rows.push_back({.created_ms = stmt.column_int64(0),
                    .first_token_ms = stmt.column_int64(1),
                    .gen_ms = stmt.column_int64(2),
                    .completion_tokens = stmt.column_int64(3)});
  }
  return rows;
}

DbResult<void> delete_answer_stats(Store& store) {
  return store.db().execute("DELETE FROM answer_stats");
}

}  // namespace tavro
