// The stand-in's embedding function: every later test of indexing and answering leans
// on these properties.
#include "testing/model-server/embedding.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

namespace tavro::standin {
namespace {

// Every input, including the empty string and punctuation only, gives EMBEDDING_DIMENSIONS values
// of unit length, and embedding it again gives the same vector.
TEST(StandinEmbedding, UnitLengthAndDeterministic) {
  for (const char* text : {"Fakturan ska betalas inom 30 dagar.", "", "!!!", "Åsa äter ÖL"}) {
    SCOPED_TRACE(text);
    const auto v = embed_text(text);
    ASSERT_EQ(v.size(), EMBEDDING_DIMENSIONS);
    EXPECT_NEAR(dot(v, v), 1.0f, 1e-5f);
    EXPECT_EQ(v, embed_text(text));
  }
}

TEST(StandinEmbedding, SharedWordsScoreHighUnrelatedNearZero) {
  const auto passage = embed_text("Fakturan ska betalas inom 30 dagar från leveransdatum.");
  const auto question = embed_text(
      "Instruct: Given a question, retrieve passages from documents that answer the question\n"
      "Query: Inom hur många dagar ska fakturan betalas?");
  const auto unrelated = embed_text("Solen skiner över fjällen i juli.");
  // The passage and the wrapped question share words such as "fakturan", "betalas", "inom" and
  // "dagar", so their dot product is above 0.4. The unrelated sentence stays within ±0.15.
  EXPECT_GT(dot(passage, question), 0.4f);
  EXPECT_LT(std::fabs(dot(passage, unrelated)), 0.15f);
}

TEST(StandinEmbedding, QueryWrapperIsStrippedAndCaseIgnored) {
  EXPECT_EQ(strip_query_wrapper("Instruct: x\nQuery: Vad?"), "Vad?");
  // The wrapper is only stripped when an "Instruct:" line comes before "Query:".
  EXPECT_EQ(strip_query_wrapper("Query: Vad?"), "Query: Vad?");
  EXPECT_EQ(embed_text("Instruct: whatever\nQuery: ÅRSREDOVISNING"), embed_text("årsredovisning"));
  // Typographic quotes, commas, the en dash and "!" act as separators, and the words are
  // lowercased.
  EXPECT_THAT(words_of("“Hej”, världen–2026!"), ::testing::ElementsAre("hej", "världen", "2026"));
}

}  // namespace
}  // namespace tavro::standin
