/*
 * Tests ensure_embedding_profile on a test library. The first profile is stored once, and asking
 * again with an identical profile returns the same id. A profile that differs is refused with an
 * error quoting the stored and requested labels, and the table keeps its single row. A second test
 * makes four threads, each with its own Store, race on an emptied table, and expects one shared id
 * and one row, over ten rounds.
 */
#include "core/service/embedding_profiles.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "core/service/service.hpp"
#include "tests/support/library.hpp"
#include "tests/support/matchers.hpp"

namespace tavro {
namespace {

using testing::HasErrorText;
using testing::Succeeds;

// The fixture profile; the tests change single fields of copies of it.
const EmbeddingProfile PROFILE{"Qwen3-Embedding-0.6B", "GGUF Q8_0", "q8_0", 1024, true,
                               "Given a question"};

std::int64_t profile_rows(Store& store) {
  return *store.db().query_int64("SELECT COUNT(*) FROM embedding_profiles");
}

TEST(EmbeddingProfiles, InsertedOnceAndCompared) {
  testing::TestLibrary library;
  Store store = library.open();
  const auto id = ensure_embedding_profile(store, PROFILE);
  ASSERT_THAT(id, Succeeds());
  EXPECT_EQ(ensure_embedding_profile(store, PROFILE), id);

  EmbeddingProfile other = PROFILE;
  other.instruction = "another";
  // Only the instruction differs, yet the refusal quotes identical labels, because a label shows
  // just the model, the q8_0 field and the dimensions followed by d.
  EXPECT_THAT(ensure_embedding_profile(store, other),
              HasErrorText("biblioteket är indexerat med embeddingprofilen \"Qwen3-Embedding-0.6B "
                           "q8_0 1024d\" men \"Qwen3-Embedding-0.6B q8_0 1024d\" begärdes; bygg "
                           "ett nytt index för att byta modell"));
  other = PROFILE;
  other.model = "Annan";
  other.dimensions = 768;
  // Model Annan at 768 dimensions appears as "Annan q8_0 768d" in the error.
  EXPECT_THAT(ensure_embedding_profile(store, other),
              HasErrorText(::testing::HasSubstr("\"Qwen3-Embedding-0.6B q8_0 1024d\" men \"Annan "
                                                "q8_0 768d\"")));
  EXPECT_EQ(profile_rows(store), 1);
}

TEST(EmbeddingProfiles, ConcurrentFirstProfilesGetOneId) {
  testing::TestLibrary library;
  library.open();  // migrate first, so only the profile races
  for (int round = 0; round < 10; ++round) {
    // Deleting the rows each round makes every round a race for the first profile.
    ASSERT_TRUE(library.open().db().execute_batch("DELETE FROM embedding_profiles"));
    constexpr int THREADS = 4;
    std::barrier start(THREADS);
    // -1 marks a thread whose store failed to open or whose call failed; the next two checks rule
    // out all four failing alike.
    std::vector<std::int64_t> ids(THREADS, -1);
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i) {
      threads.emplace_back([&, i] {
        auto store = open_store(library.service);
        // Stores are opened before the barrier, so only the ensure calls run together.
        start.arrive_and_wait();
        if (store) ids[i] = ensure_embedding_profile(*store, PROFILE).value_or(-1);
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_THAT(ids, ::testing::Each(ids[0]));
    EXPECT_NE(ids[0], -1);
    Store check = library.open();
    EXPECT_EQ(profile_rows(check), 1);
  }
}

}  // namespace
}  // namespace tavro
