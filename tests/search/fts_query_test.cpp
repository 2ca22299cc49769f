/*
 * Checks that fts_match_expression turns a free-text question into an FTS5 expression of quoted
 * terms joined by OR, and that query_term handles one word at a time. A table of cases pins the
 * word rules: stop words and short words vanish, adjacent repeats collapse, and longer words
 * become prefix terms. Dates, codes and addresses stay exact phrases. A last test runs hostile
 * questions through search_chunks on a one-chunk library, so any FTS5 syntax that leaked through
 * would show up as an error.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/search/search.hpp"
#include "tests/search/search_fixture.hpp"

namespace tavro {
namespace {

TEST(FtsQuery, QuestionsBecomeQuotedTerms) {
  struct Case {
    const char* name;
    const char* question;
    const char* expression;
  };
  // Worked cases: "kunde" has five characters, so it loses its final vowel and becomes the prefix
  // "kund"*, while four-character "data" keeps it. "åäö" is three characters but six UTF-8 bytes,
  // so it counts as a three-letter word and gets no star.
  const Case cases[] = {
      {"only stop words and short words", "Vad är det som i år?", ""},
      {"adjacent repeats collapse", "avtal och avtal", "\"avtal\"*"},
      {"repeats apart both stay", "avtal hyra avtal", "\"avtal\"* OR \"hyra\"* OR \"avtal\"*"},
      {"four letters keep the vowel", "data", "\"data\"*"},
      {"five letters lose it", "kunde", "\"kund\"*"},
      {"three letters get no star", "lön", "\"lön\""},
      {"full lower-casing", "Ärendet", "\"ärendet\"*"},
      {"joiners without a digit are removed", "t.ex.", "\"tex\""},
      {"a date is an exact phrase", "2024-05-01", "\"2024-05-01\""},
      {"a code is an exact phrase whatever its length", "ab-12", "\"ab-12\""},
      {"an address is an exact phrase", "Anna.B@firma.se", "\"anna.b@firma.se\""},
      {"stop words compare the trimmed word", "Och? -Att- the", ""},
      {"separators end words", "hyra,avtal(kund)", "\"hyra\"* OR \"avtal\"* OR \"kund\"*"},
      {"characters count, not bytes", "åäö", "\"åäö\""},
      {"digits alone count as letters", "2024", "\"2024\"*"},
  };
  for (const Case& c : cases) {
    // The loop body is shared by all cases, so each failure is labelled with the case's name.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fts_match_expression(c.question), c.expression);
  }
}

// query_term takes the word by reference and clears it, so a caller can reuse one buffer. Here the
// dashes are trimmed and the twelve-letter word becomes a prefix term.
TEST(FtsQuery, QueryTermEmptiesTheWordAndAddsAtMostOneTerm) {
  std::vector<std::string> terms;
  std::string word = "--Hyresavtalet--";
  query_term(word, terms);
  EXPECT_EQ(word, "");
  EXPECT_EQ(terms, std::vector<std::string>{"\"hyresavtalet\"*"});
  // Only joiners: nothing is left after trimming, so no term is appended and the count stays at
  // one.
  word = "..";
  query_term(word, terms);
  EXPECT_EQ(terms.size(), 1u);
}

// Whatever a user types, FTS5 sees only quoted phrases: no syntax error, no operator.
TEST(FtsQuery, HostileQuestionsRunWithoutAnError) {
  testing::SearchLibrary library;
  const auto doc = library.document("a.txt");
  // The one chunk's text is full of FTS5 operator words, so a search may match it but may not find
  // anything else; an error result fails the assert and prints its text.
  const auto hit = library.chunk(doc, "NEAR avtal OR hyra AND kund NOT text: ^början");
  const char* questions[] = {
      "\"avtal",          "avtal\"\"",      "*",       "avtal*",       "NEAR(avtal hyra)",
      "NEAR/2 avtal",     "text:avtal",     "^avtal",  "(avtal",       "avtal)",
      "avtal AND OR NOT", "{text}: avtal",  "- avtal", "avtal + hyra", "a\"b-1\"c",
      "x@\"y\".1",        "\xff\xfe avtal", "",        "   ",          "rowid:1",
  };
  SearchOptions options;
  // Vectors are off so that only the full-text path runs; this fits the null cache passed below.
  options.use_vectors = false;
  for (const char* question : questions) {
    SCOPED_TRACE(question);
    const auto hits =
        search_chunks(library.store(), nullptr, library.embedder(), question, options);
    ASSERT_TRUE(hits.has_value()) << hits.error().text();
    for (const SearchHit& h : *hits) EXPECT_EQ(h.chunk_id, hit);
  }
}

}  // namespace
}  // namespace tavro
