/*
 * Checks that count_memories counts the rows of the memories table, starting from zero in a fresh
 * library.
 */
#include "core/memory.hpp"

#include <gtest/gtest.h>

#include "tests/support/library.hpp"

namespace tavro {
namespace {

TEST(Memories, Counted) {
  testing::TestLibrary library;
  Store store = library.open();
  EXPECT_EQ(*count_memories(store), 0u);
  // The memories refer to profile 1, so its row is inserted first; one-byte vectors are enough for
  // counting.
  ASSERT_TRUE(store.db().execute_batch(
      "INSERT INTO embedding_profiles(id, model, revision, quantization, dimensions, normalized)"
      "  VALUES (1, 'm', 'r', 'q', 1, 1);"
      "INSERT INTO memories(text, profile_id, vector, created_ms, last_used_ms)"
      "  VALUES ('a', 1, x'00', 0, 0), ('b', 1, x'00', 0, 0);"));
  EXPECT_EQ(*count_memories(store), 2u);
}

}  // namespace
}  // namespace tavro
