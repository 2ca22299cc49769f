/*
 * Tests load_vector_cache, which gathers stored vectors into one flat VectorCache. It also tests
 * the service slot managed by current_vector_cache and invalidate_vector_cache. A load keeps
 * chunk-id order and skips vectors of the wrong length or from documents that are not usable. It
 * fails on a value that is not a blob and on a client whose profile differs. The slot gives back
 * the same cache until it is emptied; the next load then gets a higher generation, while handles
 * taken earlier stay as they were. PausedProfile halts a load inside profile() so that a test can
 * empty the slot mid-load.
 */
#include "core/search/vector_cache.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "core/service/service.hpp"
#include "tests/search/search_fixture.hpp"
#include "tests/support/matchers.hpp"
#include "tests/support/wait.hpp"

namespace tavro {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::FailsWith;
using testing::Succeeds;

TEST(VectorCacheLoad, ReadsUsableRowsInChunkOrder) {
  testing::SearchLibrary library;
  const auto doc = library.document("a.txt");
  const auto later = library.chunk(doc, "två");
  const auto short_vector = library.chunk(doc, "kort");
  const auto earlier = library.chunk(library.document("b.txt"), "ett");
  const auto queued = library.chunk(library.document("c.txt", "queued"), "kö");
  const auto away = library.chunk(library.document("d.txt", "indexed", "unavailable"), "borta");
  // Renumbering gives the expected result ids 1 and 1000, in ascending order.
  ASSERT_TRUE(library.store().db().execute("UPDATE chunks SET id = 1000 WHERE id = ?1", earlier));
  library.vector(1000, {1, 2, 3, 4});
  library.vector(later, {5, 6, 7, 8});
  // Three floats against a four-dimension profile: this row is left out, not treated as an error.
  library.vector(short_vector, {1, 2, 3});
  library.vector(queued, {9, 9, 9, 9});
  library.vector(away, {9, 9, 9, 9});

  // The third argument becomes the cache's generation.
  const auto loaded = load_vector_cache(library.store(), library.embedder(), 7);
  ASSERT_THAT(loaded, Succeeds());
  const VectorCache& cache = **loaded;
  EXPECT_EQ(cache.dims, 4u);
  EXPECT_EQ(cache.generation, 7u);
  EXPECT_THAT(cache.chunk_ids, ElementsAre(later, 1000));
  EXPECT_EQ(cache.document_ids[0], doc);
  // values is row-major: row i holds dims floats starting at i * dims, here chunk "later" and then
  // chunk 1000.
  EXPECT_THAT(cache.values, ElementsAre(5, 6, 7, 8, 1, 2, 3, 4));
}

// SQLite hands out a text value as bytes when asked for a blob: a vector stored as text
// of the right length must fail the load, not become floats.
TEST(VectorCacheLoad, AVectorThatIsNotABlobFailsTheLoad) {
  testing::SearchLibrary library;
  const auto chunk = library.chunk(library.document("a.txt"), "text");
  ASSERT_TRUE(library.store().db().execute(
      "INSERT INTO embeddings(chunk_id, profile_id, vector) VALUES (?1, 1, '0123456789abcdef')",
      chunk));
  EXPECT_THAT(load_vector_cache(library.store(), library.embedder()), FailsWith<DbError>());
}

TEST(VectorCacheLoad, AnotherProfileIsAMismatch) {
  testing::SearchLibrary library;
  // Same engine, but a client built with 8 dimensions, so its profile is not the one the library's
  // rows were written under.
  const EmbeddingContext other{library.embedder().engine,
                               std::make_shared<testing::ChosenEmbeddings>(8)};
  EXPECT_THAT(load_vector_cache(library.store(), other),
              FailsWith<LibraryError::ProfileMismatch>());
}

TEST(VectorCacheSlot, LoadedOnceUntilEmptiedThenWithANewGeneration) {
  testing::SearchLibrary library;
  const auto doc = library.document("a.txt");
  library.vector(library.chunk(doc, "ett"), {1, 0, 0, 0});
  Service& service = library.service();

  const auto first = current_vector_cache(service, library.store(), library.embedder());
  ASSERT_THAT(first, Succeeds());
  // Added after the first load: until the slot is emptied, the one-row cache is handed back.
  library.vector(library.chunk(doc, "två"), {0, 1, 0, 0});
  const auto again = current_vector_cache(service, library.store(), library.embedder());
  EXPECT_EQ(again->get(), first->get());
  EXPECT_EQ((*again)->rows(), 1u);

  // Emptying the slot makes the next call load both rows, one generation higher.
  invalidate_vector_cache(service);
  const auto reloaded = current_vector_cache(service, library.store(), library.embedder());
  EXPECT_EQ((*reloaded)->rows(), 2u);
  EXPECT_EQ((*reloaded)->generation, (*first)->generation + 1);
  EXPECT_EQ((*first)->rows(), 1u) << "a handle taken before stays as it was";
}

// An embedding client whose profile() waits for the test's go, so that the test can act
// while a cache load is under way.
class PausedProfile : public EmbeddingClient {
 public:
  explicit PausedProfile(std::shared_ptr<EmbeddingClient> inner) : inner_(std::move(inner)) {}
  // Signals entry, then blocks until release or WAIT_LIMIT. On timeout it records a failure but
  // still returns the inner profile, so the load can finish.
  const EmbeddingProfile& profile() const override {
    entered_.set_value();
    if (go_.wait_for(testing::WAIT_LIMIT) != std::future_status::ready) {
      ADD_FAILURE() << "the paused load was not released";
    }
    return inner_->profile();
  }
  std::expected<std::vector<Vector>, RuntimeError> embed_documents(
      const std::vector<std::string>& texts) const override {
    return inner_->embed_documents(texts);
  }
  std::expected<Vector, RuntimeError> embed_query(std::string_view question) const override {
    return inner_->embed_query(question);
  }
  [[nodiscard]] bool wait_until_entered() {
    return entered_.get_future().wait_for(testing::WAIT_LIMIT) == std::future_status::ready;
  }
  void release() { release_.set_value(); }

 private:
  std::shared_ptr<EmbeddingClient> inner_;
  // It is mutable because the const profile() sets it. A second set_value throws, so profile() can
  // run only once per instance.
  mutable std::promise<void> entered_;
  std::promise<void> release_;
  // Built from release_ during construction; release_ is declared first, so it already exists when
  // this initialiser runs.
  std::shared_future<void> go_ = release_.get_future().share();
};

// Emptying the slot runs on the window's thread (choosing a root): it must not wait for
// a first load, and the load it made stale must not land in the slot afterwards.
TEST(VectorCacheSlot, AnInvalidationDuringTheFirstLoadNeitherWaitsNorIsUndone) {
  testing::SearchLibrary library;
  library.vector(library.chunk(library.document("a.txt"), "ett"), {1, 0, 0, 0});
  Service& service = library.service();
  auto paused = std::make_shared<PausedProfile>(library.embedder().client);
  const EmbeddingContext embedder{library.embedder().engine, paused};

  // The load runs on another thread and stops inside profile().
  auto loading = std::async(
      std::launch::async, [&] { return current_vector_cache(service, library.store(), embedder); });
  EXPECT_TRUE(paused->wait_until_entered()) << "the load never asked for the profile";
  auto invalidation = std::async(std::launch::async, [&] { invalidate_vector_cache(service); });
  // If the invalidation has not finished after five seconds, it counts as waiting on the paused
  // load.
  const bool waited = invalidation.wait_for(5s) != std::future_status::ready;
  // Releasing before get() keeps an invalidation that blocked from hanging the test.
  paused->release();
  invalidation.get();
  const auto loaded = loading.get();

  EXPECT_FALSE(waited) << "the invalidation waited for the load";
  ASSERT_THAT(loaded, Succeeds());
  EXPECT_EQ((*loaded)->rows(), 1u) << "the asking question still gets its cache";
  EXPECT_EQ(service.vector_cache.get(), nullptr) << "a stale load was put into the slot";
  // The next load, with the plain embedder, fills the slot with generation 1.
  const auto next = current_vector_cache(service, library.store(), library.embedder());
  ASSERT_THAT(next, Succeeds());
  EXPECT_EQ((*next)->generation, 1u);
  EXPECT_EQ(service.vector_cache.get(), *next);
}

}  // namespace
}  // namespace tavro
