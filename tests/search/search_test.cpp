/*
 * Runs search_chunks end to end on a small SearchLibrary. The Search fixture loads a fresh vector
 * cache for each query and passes it with the fixture's embedder. The tests cover fusion of the
 * vector and full-text lists, how locator fields are read, and when a search yields nothing. They
 * also cover how duplicate texts collapse and which documents count. Others check embedding
 * failures and wrong-length query vectors, and that QueryEmbeddings remembers only successes. A
 * last test compares fts_list with a reference SQL statement.
 */
#include "core/search/search.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/search/detail/steps.hpp"
#include "core/search/vector_cache.hpp"
#include "tests/search/search_fixture.hpp"
#include "tests/support/matchers.hpp"

namespace tavro {
namespace {

using ::testing::ElementsAre;
using testing::FailsWith;
using ::testing::IsEmpty;

// Reduces hits to chunk ids so ElementsAre can check their order.
std::vector<std::int64_t> ids(const std::vector<SearchHit>& hits) {
  std::vector<std::int64_t> out;
  for (const SearchHit& h : hits) out.push_back(h.chunk_id);
  return out;
}

class Search : public ::testing::Test {
 protected:
  // Loads anew on every call, so each search sees rows inserted just before it; a failed load
  // throws to stop the test.
  std::shared_ptr<const VectorCache> cache() {
    auto loaded = load_vector_cache(library_.store(), library_.embedder());
    if (!loaded) throw std::runtime_error(loaded.error().text());
    return *loaded;
  }
  LibraryResult<std::vector<SearchHit>> search(std::string_view question,
                                               const SearchOptions& options = {}) {
    return search_chunks(library_.store(), cache(), library_.embedder(), question, options);
  }

  testing::SearchLibrary library_;
};

TEST_F(Search, FusesBothListsAndReadsTheLocator) {
  const auto doc = library_.document("avtal/hyra.docx");
  const auto both = library_.chunk(
      doc, "Hyresavtalet gäller lokalen",
      R"({"line_start":3,"line_end":9,"page":2,"paragraphs":true,"ocr":false,"vision":true})");
  // A locator that is not JSON gives default fields rather than an error.
  const auto vector_only = library_.chunk(doc, "Något helt annat", "inte json");
  const auto distant =
      library_.chunk(doc, "Ett hyresavtal till", R"({"line_start":"5","page":-1,"ocr":1})");
  library_.vector(both, testing::axis_vector(4, 0));
  library_.vector(vector_only, testing::axis_vector(4, 0, 0.5f));
  library_.vector(distant, testing::axis_vector(4, 1));
  // The query points along axis 0. "both" has similarity 1, vector_only 0.5 and distant 0, which
  // gives vector ranks 0, 1 and 2; only "both" contains the word itself.
  library_.embeddings().queries["hyresavtalet"] = testing::axis_vector(4, 0);

  const auto hits = search("hyresavtalet");
  ASSERT_THAT(hits, testing::Succeeds());
  // vector_only at vector rank 1 scores 1/61, just above distant at 1/62, and neither has a text
  // rank.
  ASSERT_THAT(ids(*hits), ElementsAre(both, vector_only, distant));
  const SearchHit& first = (*hits)[0];
  EXPECT_EQ(first.vector_rank, 0u);
  EXPECT_EQ(first.fts_rank, 0u);
  // Rank 0 in both lists, with the text list weighted 0.3: 1/60 + 0.3/60 ≈ 0.0217.
  EXPECT_FLOAT_EQ(first.score, 1.0f / 60 + 0.3f / 60);
  EXPECT_EQ(first.rel_path, "avtal/hyra.docx");
  EXPECT_EQ(first.title, "Titel avtal/hyra.docx");
  EXPECT_EQ(first.document_id, doc);
  EXPECT_EQ(first.page, 2u);
  EXPECT_EQ(first.line_start, 3u);
  EXPECT_EQ(first.line_end, 9u);
  EXPECT_TRUE(first.paragraphs && first.vision && !first.ocr);

  EXPECT_EQ((*hits)[1].fts_rank, std::nullopt);
  EXPECT_EQ((*hits)[1].page, std::nullopt);
  const SearchHit& last = (*hits)[2];
  EXPECT_EQ(last.vector_rank, 2u);
  EXPECT_EQ(last.fts_rank, std::nullopt) << "hyresavtal is no prefix of hyresavtalet";
  EXPECT_EQ(last.line_start, 0u);
  EXPECT_EQ(last.page, std::nullopt);
  EXPECT_FALSE(last.ocr);
}

TEST_F(Search, NothingToSearchGivesNoHits) {
  const auto doc = library_.document("a.txt");
  library_.chunk(doc, "vad är det som i år");
  SearchOptions no_vectors;
  no_vectors.use_vectors = false;
  // Every word is a stop word or too short, so the text expression is empty, and with vectors off
  // nothing runs.
  EXPECT_THAT(*search("vad är det som i år", no_vectors), IsEmpty());

  library_.vector(library_.chunk(doc, "avtal"), testing::axis_vector(4, 0));
  SearchOptions none = no_vectors;
  none.use_fts = false;
  // Both lists are turned off.
  EXPECT_THAT(*search("avtal", none), IsEmpty());
  SearchOptions limit_zero;
  limit_zero.limit = 0;
  // A limit of zero returns nothing, even with both lists on.
  EXPECT_THAT(*search("avtal", limit_zero), IsEmpty());
  SearchOptions empty_filter;
  // An empty filter is present but names no document, so it excludes everything, unlike an absent
  // filter.
  empty_filter.document_filter = std::vector<std::int64_t>{};
  EXPECT_THAT(*search("avtal", empty_filter), IsEmpty());
}

TEST_F(Search, IdenticalTextsGiveOneHitAndTheNextFillsThePlace) {
  // The vectors place the original before its copy and the copy before the next chunk.
  const auto first = library_.chunk(library_.document("a.txt"), "avtal avtal avtal");
  const auto copy = library_.chunk(library_.document("kopia/a.txt"), "avtal avtal avtal");
  const auto next = library_.chunk(library_.document("b.txt"), "avtal och lite mer text här");
  library_.vector(first, testing::axis_vector(4, 0));
  library_.vector(copy, testing::axis_vector(4, 0, 0.9f));
  library_.vector(next, testing::axis_vector(4, 0, 0.8f));
  library_.embeddings().queries["avtal"] = testing::axis_vector(4, 0);
  SearchOptions options;
  options.limit = 2;
  // The copy repeats first's text, so it is dropped and next moves into second place, rather than
  // the list stopping at one hit.
  EXPECT_THAT(ids(*search("avtal", options)), ElementsAre(first, next));
}

TEST_F(Search, OnlyIndexedAvailableAndFilteredDocumentsCount) {
  const auto kept = library_.document("kvar.txt");
  const auto other = library_.document("annan.txt");
  const auto k1 = library_.chunk(kept, "avtal ett");
  const auto o1 = library_.chunk(other, "avtal två");
  for (const auto c : {k1, o1}) library_.vector(c, testing::axis_vector(4, 0));
  const auto loaded = cache();  // taken while everything is indexed and available

  // Rows added after the cache load, a document that is unavailable and one that is queued, both
  // with matching text; the search must leave out both.
  const auto gone = library_.document("borta.txt", "indexed", "unavailable");
  library_.chunk(gone, "avtal tre");
  library_.chunk(library_.document("ko.txt", "queued"), "avtal fyra");
  // Other becomes unavailable after the load, so its vector is still in the cache but its hits
  // must be left out.
  ASSERT_TRUE(library_.store().db().execute(
      "UPDATE documents SET availability = 'unavailable' WHERE id = ?1", other));

  const auto all =
      search_chunks(library_.store(), loaded, library_.embedder(), "avtal", SearchOptions{});
  EXPECT_THAT(ids(*all), ElementsAre(k1)) << "the cache still holds the other chunk";

  ASSERT_TRUE(library_.store().db().execute(
      "UPDATE documents SET availability = 'available' WHERE id = ?1", other));
  SearchOptions filtered;
  filtered.document_filter = std::vector<std::int64_t>{other};
  // The filter admits only other, so o1 is first in both lists.
  const auto only = search_chunks(library_.store(), loaded, library_.embedder(), "avtal", filtered);
  ASSERT_THAT(ids(*only), ElementsAre(o1));
  EXPECT_EQ((*only)[0].vector_rank, 0u);
  EXPECT_EQ((*only)[0].fts_rank, 0u);
}

TEST_F(Search, EmbeddingFailureFailsTheSearchAndAWrongLengthIsNoError) {
  library_.vector(library_.chunk(library_.document("a.txt"), "avtal"), testing::axis_vector(4, 0));
  // A two-float query against four-float vectors: the vector list is skipped without an error,
  // leaving the text hit with no vector rank.
  library_.embeddings().queries["avtal"] = {1.0f, 0.0f};
  const auto hits = search("avtal");
  ASSERT_THAT(hits, testing::Succeeds());
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].vector_rank, std::nullopt);

  // With the client failing, a search that needs a query vector fails with its RuntimeError, while
  // one with vectors off still succeeds.
  library_.embeddings().fail = true;
  EXPECT_THAT(search("avtal"), FailsWith<RuntimeError>());
  SearchOptions no_vectors;
  no_vectors.use_vectors = false;
  EXPECT_THAT(search("avtal", no_vectors), testing::Succeeds());
}

TEST_F(Search, TheAsksMemoEmbedsEachTextOnce) {
  library_.vector(library_.chunk(library_.document("a.txt"), "avtal"), testing::axis_vector(4, 0));
  const auto loaded = cache();
  // QueryEmbeddings is passed where the context would be, so the three searches share its memo.
  QueryEmbeddings memo(library_.embedder());
  for (int i = 0; i < 3; ++i) {
    ASSERT_THAT(search_chunks(library_.store(), loaded, memo, "avtal", SearchOptions{}),
                testing::Succeeds());
  }
  // Three searches and this direct call for the same text cost one client call; a new text costs a
  // second.
  ASSERT_THAT(memo.embed("avtal"), testing::Succeeds());
  EXPECT_EQ(library_.embeddings().calls, 1);
  ASSERT_THAT(memo.embed("hyra"), testing::Succeeds());
  EXPECT_EQ(library_.embeddings().calls, 2);

  library_.embeddings().fail = true;
  EXPECT_FALSE(memo.embed("lön").has_value());
  library_.embeddings().fail = false;
  EXPECT_TRUE(memo.embed("lön").has_value()) << "a failure is not remembered";
}

// The full-text list must be what the joined statement gives, also when the rows of
// unindexed documents crowd the first window and it has to widen.
TEST_F(Search, FullTextListEqualsTheJoinedStatement) {
  std::vector<std::int64_t> documents;
  // Only documents 4 and 9 are indexed (d % 5 == 4); the other ten are queued, so most matching
  // rows are unusable.
  for (int d = 0; d < 12; ++d) {
    const bool usable = d % 5 == 4;
    documents.push_back(library_.document("d" + std::to_string(d), usable ? "indexed" : "queued"));
  }
  // Chunk i repeats the word one to four times and adds i filler words, so the bm25 scores vary.
  // It goes to document i % 12, which puts chunks 9, 21, 33 and so on in document 9.
  for (int i = 0; i < 240; ++i) {
    std::string text;
    for (int r = 0; r <= i % 4; ++r) text += "avtal ";
    for (int r = 0; r < i; ++r) text += "fyll ";
    library_.chunk(documents[static_cast<std::size_t>(i) % documents.size()], text);
  }
  // The reference reads up to 4k rows of the join, already limited to indexed, available
  // documents, then applies the document filter in C++ and keeps the first k.
  const auto reference = [&](const std::optional<std::int64_t>& only, std::uint32_t k) {
    auto stmt = *library_.store().db().prepare(
        "SELECT c.id, c.document_id FROM chunks_fts JOIN chunks c ON c.id = chunks_fts.rowid"
        " JOIN documents d ON d.id = c.document_id WHERE chunks_fts MATCH ?1"
        " AND d.status = 'indexed' AND d.availability = 'available'"
        " ORDER BY bm25(chunks_fts) LIMIT ?2");
    stmt.bind_all("\"avtal\"*", std::int64_t{4} * k);
    std::vector<std::int64_t> out;
    while (*stmt.step() && out.size() < k) {
      if (!only || stmt.column_int64(1) == *only) out.push_back(stmt.column_int64(0));
    }
    return out;
  };
  for (const std::uint32_t k : {1u, 3u, 30u}) {
    for (const std::optional<std::int64_t> only :
         {std::optional<std::int64_t>{}, std::optional{documents[9]}}) {
      SCOPED_TRACE(::testing::PrintToString(k) + (only ? " filtered" : ""));
      // The set holds document 9 when filtering and is passed only then; the 0 for the unfiltered
      // case is never used.
      const std::unordered_set<std::int64_t> filter = {only.value_or(0)};
      const auto got =
          search_detail::fts_list(library_.store(), "\"avtal\"*", only ? &filter : nullptr, k);
      ASSERT_THAT(got, testing::Succeeds());
      EXPECT_EQ(*got, reference(only, k));
      // Keeps the comparison from passing when both sides are empty.
      EXPECT_FALSE(got->empty());
    }
  }
}

}  // namespace
}  // namespace tavro
