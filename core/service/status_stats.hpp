// The measured speed of answers: one `answer_stats` row per answer that streamed its
// first and last token and was neither cancelled nor an abstention, the newest
// ANSWER_STATS_KEPT kept. This module is the table's one owner: the ask path writes
// through record_answer_stat, the status report reads through read_answer_stats and
// clearing the history empties it through delete_answer_stats.
//
// Threads: the caller's Store on the caller's thread (the answer worker's own
// connection, or the status report's).
#pragma once

#include <cstdint>
#include <vector>

#include "core/store/db.hpp"

namespace tavro {

class Store;

inline constexpr std::int64_t ANSWER_STATS_KEPT = 500;

// One answer's timing; durations that could not be measured are 0.
struct AnswerStat {
  std::int64_t created_ms = 0;      // when the answer was stored, ms since 1970
  std::int64_t first_token_ms = 0;  // from the start of the answering step to the first token
  std::int64_t gen_ms = 0;          // from the first to the last token
  std::int64_t prompt_tokens = 0;
  std::int64_t completion_tokens = 0;
};

// Inserts the row, then drops all but the ANSWER_STATS_KEPT newest by id. The two
// statements run without a transaction; a failed insert prunes nothing.
[[nodiscard]] DbResult<void> record_answer_stat(Store& store, const AnswerStat& stat);

// Every row, newest (highest id) first; `prompt_tokens` is not read and stays 0.
[[nodiscard]] DbResult<std::vector<AnswerStat>> read_answer_stats(Store& store);

// Deletes every row, as clearing the chat history does.
[[nodiscard]] DbResult<void> delete_answer_stats(Store& store);

}  // namespace tavro
