// The answer timings kept for the status report.
#include "core/service/status_stats.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/store/store.hpp"
#include "tests/support/library.hpp"
#include "tests/support/matchers.hpp"

namespace tavro {
namespace {

using testing::Succeeds;

// Writes one row more than ANSWER_STATS_KEPT, with created_ms running from 1 upwards, so pruning
// must drop exactly the oldest row.
TEST(RecordAnswerStat, KeepsTheNewestRows) {
  testing::TestLibrary library;
  Store store = library.open();
  for (std::int64_t i = 1; i <= ANSWER_STATS_KEPT + 1; ++i) {
    ASSERT_THAT(record_answer_stat(store, {.created_ms = i,
                                           .first_token_ms = 300,
                                           .gen_ms = 900,
                                           .prompt_tokens = 800,
                                           .completion_tokens = 40}),
                Succeeds());
  }
  EXPECT_EQ(*store.db().query_int64("SELECT COUNT(*) FROM answer_stats"), ANSWER_STATS_KEPT);
  // The row with created_ms 1 is the one dropped. The highest id equals the number of rows
  // written, so the newest row survived.
  EXPECT_EQ(*store.db().query_int64("SELECT MIN(created_ms) FROM answer_stats"), 2);
  EXPECT_EQ(*store.db().query_int64("SELECT MAX(id) FROM answer_stats"), ANSWER_STATS_KEPT + 1);
}

}  // namespace
}  // namespace tavro
