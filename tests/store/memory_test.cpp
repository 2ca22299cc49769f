// The memories table: listing, expiry, recall with its thresholds and fading, the
// similarity search of forgetting, and storing with merge and cap.
#include "core/store/memory.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/vectors.hpp"
#include "tests/support/library.hpp"
#include "tests/support/matchers.hpp"

namespace tavro {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;
using testing::Succeeds;

// DAY is one day in milliseconds (24 × 60 × 60 × 1000), and NOW is the fixed clock reading that
// every test passes to the store functions as the current time, so ages come out exact.
constexpr std::int64_t DAY = 86'400'000;
constexpr std::int64_t NOW = 1'800'000'000'000;
// QUERY is the unit vector on the first axis, so with at(s) every stored vector's similarity to it
// is exactly s and each threshold can be tested from both sides.
const std::vector<float> QUERY = {1.0f, 0.0f};

// A unit vector whose dot product with QUERY is exactly `s`.
std::vector<float> at(float s) { return {s, std::sqrt(1.0f - s * s)}; }

// Each test gets a fresh library with two 2-dimensional profiles, so recall, forgetting and
// merging can be shown to stay inside the profile they are asked about.
class MemoryTable : public ::testing::Test {
 protected:
  MemoryTable() : store_(library_.open()) {
    EXPECT_THAT(store_.db().execute_batch(
                    "INSERT INTO embedding_profiles(id, model, revision, quantization, "
                    "dimensions, normalized) VALUES (1, 'm', 'r', 'q', 2, 1), "
                    "(2, 'n', 'r', 'q', 2, 1);"),
                Succeeds());
  }

  // Inserts the row directly by SQL, so store_memory's merge and cap never apply here; ?4 sets
  // both created_ms and last_used_ms to last_used, and MAX(id) returns the row just added because
  // ids only grow.
  std::int64_t add(const std::string& text, const std::vector<float>& vector,
                   std::int64_t last_used = NOW, std::int64_t profile = 1) {
    EXPECT_THAT(store_.db().execute(
                    "INSERT INTO memories(text, profile_id, vector, created_ms, last_used_ms) "
                    "VALUES (?1, ?2, ?3, ?4, ?4)",
                    text, profile, std::span<const std::byte>(vector_to_blob(vector)), last_used),
                Succeeds());
    return *store_.db().query_int64("SELECT MAX(id) FROM memories");
  }
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    const auto items = list_memories(store_);
    for (const auto& item : *items) out.push_back(item.text);
    return out;
  }

  testing::TestLibrary library_;
  Store store_;
};

// a and c share their last use, and c, the later row, comes before a; b from profile 2 leads on
// its newer last use, so listing spans all profiles.
TEST_F(MemoryTable, ListedMostRecentlyUsedFirstAcrossProfiles) {
  add("a", at(1), NOW - DAY);
  add("b", at(1), NOW, 2);
  add("c", at(1), NOW - DAY);
  EXPECT_THAT(texts(), ElementsAre("b", "c", "a"));
  EXPECT_EQ(*count_memories(store_), 3u);
  ASSERT_THAT(delete_all_memories(store_), Succeeds());
  EXPECT_EQ(*count_memories(store_), 0u);
}

// The profile-2 row 40 days old is deleted too, so expiry ignores profiles, and MEMORY_EXPIRY_MS
// is at most 40 days.
TEST_F(MemoryTable, ExpiryDeletesAtTheAgeAndKeepsOneMillisecondYounger) {
  add("expired", at(1), NOW - MEMORY_EXPIRY_MS);
  add("kept", at(1), NOW - MEMORY_EXPIRY_MS + 1);
  add("other profile expired too", at(1), NOW - 40 * DAY, 2);
  ASSERT_THAT(expire_memories(store_, NOW), Succeeds());
  EXPECT_THAT(texts(), ElementsAre("kept"));
}

// a appears twice in ids and its use_count reaches 2, so each occurrence counts as one use; b,
// untouched, keeps 0 and falls behind a.
TEST_F(MemoryTable, TouchMarksEachIdUsedNow) {
  const auto a = add("a", at(1), NOW - DAY);
  add("b", at(1), NOW - DAY);
  const std::int64_t ids[] = {a, a};
  ASSERT_THAT(touch_memories(store_, ids, NOW), Succeeds());
  const auto items = *list_memories(store_);
  EXPECT_EQ(items[0].text, "a");
  EXPECT_EQ(items[0].last_used_ms, NOW);
  EXPECT_EQ(items[0].use_count, 2);
  EXPECT_EQ(items[1].use_count, 0);
}

// 0.37 passes and 0.369 does not, so the similarity floor lies between them. The fading one scores
// 0.95 × (1 − 20/30) ≈ 0.317, below 0.37, so only three places leave it out.
TEST_F(MemoryTable, RecallKeepsSimilarRecentMemoriesBestThreeByScore) {
  add("just similar enough", at(0.37f));
  add("not similar enough", at(0.369f));
  add("similar but fading", at(0.95f), NOW - 20 * DAY);  // score 0.95 / 3
  add("best", at(0.9f));
  add("second", at(0.8f));
  add("another profile", at(1.0f), NOW, 2);
  // A 3-dimensional vector in profile 1 is never compared with the 2-dimensional query.
  add("another length", {1.0f, 0.0f, 0.0f});
  const auto recalled = *recall_memories(store_, QUERY, 1, NOW);
  EXPECT_THAT(recalled, ElementsAre(Field(&RecalledMemory::text, "best"),
                                    Field(&RecalledMemory::text, "second"),
                                    Field(&RecalledMemory::text, "just similar enough")));
  // similarity is the raw dot product, and recency is 1 for a memory last used at NOW.
  EXPECT_FLOAT_EQ(recalled[0].similarity, 0.9f);
  EXPECT_FLOAT_EQ(recalled[0].recency, 1.0f);
}

TEST_F(MemoryTable, RecallFadesOverThirtyDaysWithTheInjectedClock) {
  add("a", at(1.0f), NOW);
  const struct {
    std::int64_t later;
    bool recalled;
    float recency;
  } cases[] = {
      {0, true, 1.0f},
      {-DAY, true, 1.0f},  // a clock set back counts as no age
      {15 * DAY, true, 0.5f},
      {28 * DAY, true, 1.0f - 28.0f / 30.0f},
      // 28.5 days leaves recency exactly 0.05: not above it.
      {MEMORY_FADE_MS * 19 / 20, false, 0},
      {29 * DAY, false, 0},
  };
  // Each case moves the clock forward by c.later. Similarity is 1, so recency alone decides, as 1
  // − age / 30 days: 15 days gives 0.5.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.later);
    const auto recalled = *recall_memories(store_, QUERY, 1, NOW + c.later);
    ASSERT_EQ(recalled.size(), c.recalled ? 1u : 0u);
    if (c.recalled) {
      EXPECT_NEAR(recalled[0].recency, c.recency, 1e-6);
    }
  }
}

// Four equal scores of 0.5; only three are returned, in ascending id order, so d is dropped.
TEST_F(MemoryTable, RecallKeepsIdOrderOnEqualScores) {
  for (const char* text : {"a", "b", "c", "d"}) add(text, at(0.5f));
  EXPECT_THAT(*recall_memories(store_, QUERY, 1, NOW),
              ElementsAre(Field(&RecalledMemory::text, "a"), Field(&RecalledMemory::text, "b"),
                          Field(&RecalledMemory::text, "c")));
}

// An empty table and a best match of 0.29 both give nullopt. 0.3 itself qualifies, the tie goes to
// the lower id, and the profile-2 match of 1.0 is never considered.
TEST_F(MemoryTable, ForgetFindsTheMostSimilarFromPointThreeLowestIdOnATie) {
  EXPECT_EQ(*find_memory_to_forget(store_, QUERY, 1), std::nullopt);
  add("too far", at(0.29f));
  EXPECT_EQ(*find_memory_to_forget(store_, QUERY, 1), std::nullopt);
  const auto first = add("first", at(0.3f));
  add("tie", at(0.3f));
  add("other profile", at(1.0f), NOW, 2);
  const auto match = *find_memory_to_forget(store_, QUERY, 1);
  ASSERT_TRUE(match);
  EXPECT_EQ(match->id, first);
  EXPECT_EQ(match->text, "first");
}

// The stored row has similarity 0.9 to the new vector, so it is updated rather than a new row
// added. It keeps its id and created_ms, takes the new text and vector, and has last_used_ms set
// to NOW and use_count raised from 0 to 1.
TEST_F(MemoryTable, NearIdenticalMemoryIsMergedIntoTheStoredOne) {
  const auto id = add("Användarens räkenskapsår slutar i juni.", at(1.0f), NOW - 5 * DAY);
  ASSERT_THAT(store_memory(store_, "Räkenskapsåret slutar den 30 juni.", 1, at(0.9f), NOW),
              Succeeds());
  const auto memories = *load_profile_memories(store_, 1);
  ASSERT_EQ(memories.size(), 1u);
  EXPECT_EQ(memories[0].id, id);
  EXPECT_EQ(memories[0].text, "Räkenskapsåret slutar den 30 juni.");
  EXPECT_EQ(memories[0].vector, at(0.9f));
  EXPECT_EQ(memories[0].created_ms, NOW - 5 * DAY);
  EXPECT_EQ(memories[0].last_used_ms, NOW);
  EXPECT_EQ(memories[0].use_count, 1);

  // Below the merge similarity a new row; the profile-1 memory it nearly equals is of
  // another profile and never merged into.
  add("Annan", at(1.0f), NOW, 2);
  // "Nästan" has similarity 0.87 to "Annan" in its own profile, which is not enough to merge, so
  // three rows exist: the merged one, "Annan" and "Nästan".
  ASSERT_THAT(store_memory(store_, "Nästan", 2, at(0.87f), NOW), Succeeds());
  EXPECT_EQ(*count_memories(store_), 3u);
}

// The setup inserts "oldest", "old" and MEMORY_CAP − 2 rows named m…, MEMORY_CAP rows in all, and
// commits them as one transaction.
TEST_F(MemoryTable, AnInsertBeyondTheCapDropsTheLeastRecentlyUsedAMergeNothing) {
  ASSERT_THAT(store_.db().execute_batch("BEGIN"), Succeeds());
  // The oldest two share their last use, so the lower id goes first; neither is near
  // enough to the new vectors below to be merged.
  add("oldest", {0.0f, 1.0f}, NOW - 3 * DAY, 2);
  add("old", {0.6f, 0.8f}, NOW - 3 * DAY);
  for (int i = 2; i < MEMORY_CAP; ++i) add("m" + std::to_string(i), {0.0f, 1.0f}, NOW - DAY);
  ASSERT_THAT(store_.db().execute_batch("COMMIT"), Succeeds());

  // at(0.0) is {0, 1}, identical to the profile-1 m rows, so it merges and the count stays at 500.
  ASSERT_THAT(store_memory(store_, "merged", 1, at(0.0f), NOW), Succeeds());
  EXPECT_EQ(*count_memories(store_), 500u);
  // at(1.0) has similarity 0 to the m rows and 0.6 to "old", so it is inserted. The row dropped is
  // "oldest" of profile 2, so the cap counts every profile together.
  ASSERT_THAT(store_memory(store_, "new", 1, at(1.0f), NOW), Succeeds());
  EXPECT_EQ(*count_memories(store_), 500u);
  const auto all = texts();
  EXPECT_EQ(std::count(all.begin(), all.end(), "oldest"), 0);
  EXPECT_EQ(std::count(all.begin(), all.end(), "old"), 1);
  EXPECT_EQ(std::count(all.begin(), all.end(), "new"), 1);
}

}  // namespace
}  // namespace tavro
