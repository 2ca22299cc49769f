/*
 * Appends one answer's timing and token counts to answer_stats, then deletes every row except the
 * ANSWER_STATS_KEPT rows with the highest ids; if the insert fails, TAVRO_TRY returns early and
 * nothing is pruned.
 */
#include "core/answer/answer_stats.hpp"

#include "core/store.hpp"

namespace tavro {

DbResult<void> record_answer_stat(Store& store, const AnswerStat& stat) {
  TAVRO_TRY(store.db().execute(
      "INSERT INTO answer_stats(created_ms, first_token_ms, gen_ms, prompt_tokens, "
      "completion_tokens) VALUES (?1, ?2, ?3, ?4, ?5)",
      stat.created_ms, stat.first_token_ms, stat.gen_ms, stat.prompt_tokens,
      stat.completion_tokens));
  return store.db().execute(
      "DELETE FROM answer_stats WHERE id NOT IN "
      "(SELECT id FROM answer_stats ORDER BY id DESC LIMIT ?1)",
      ANSWER_STATS_KEPT);
}

}  // namespace tavro
