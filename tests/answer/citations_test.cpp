// The checks on a reply: cited labels, quotations against the sources, abstention.
#include "core/answer/citations.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavro {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(CitedLabels, CollectsDistinctCapitalLabelsInOrder) {
  const struct {
    const char* name;
    std::string reply;
    std::vector<std::string> expected;
  } cases[] = {
      {"adjacent and later", "Se [S1][S2] och [S9].", {"S1", "S2", "S9"}},
      {"repeats and separators", "[S1, S1; S2]", {"S1", "S2"}},
      {"lower-case s", "[s1]", {}},
      {"words between", "[S1 och S2]", {}},
      {"other pieces ignored", "[S3, sid 4; S12]", {"S3", "S12"}},
      {"order of first appearance", "[S2] och [S1] och [S2]", {"S2", "S1"}},
      // The filler is U+00A0: two bytes, one character, trimmed as whitespace.
      {"bracket as 40th character", "[S1" + repeat("\u00A0", 37) + "]", {"S1"}},
      {"bracket as 41st character", "[S1" + repeat("\u00A0", 38) + "]", {}},
      {"inner bracket hides its label", "[S1 [S2]", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cited_labels(c.reply), c.expected);
  }
}

TEST(CheckLabels, SplitsCitedLabelsBySource) {
  const std::vector<std::string> sources = {"S1", "S2"};
  const auto check = check_labels("Se [S1][S2] och [S9].", sources);
  EXPECT_THAT(check.valid, ElementsAre("S1", "S2"));
  EXPECT_THAT(check.invalid, ElementsAre("S9"));
}

TEST(UnsupportedQuotes, ChecksQuotationsOfTwelveCharactersOrMore) {
  const std::vector<std::string> sources = {"Fakturan ska betalas\ninom 30 dagar.",
                                            "Priset är 500 kronor."};
  // 11 characters are never checked; 12 are.
  EXPECT_THAT(unsupported_quotes("“ÅÅÅÅÅÅÅÅÅÅÅ”", sources), IsEmpty());
  EXPECT_THAT(unsupported_quotes("“ÅÅÅÅÅÅÅÅÅÅÅÅ”", sources), ElementsAre("ÅÅÅÅÅÅÅÅÅÅÅÅ"));
  // Other spacing and letter case still match; a quote spanning two sources matches
  // across the joining space.
  EXPECT_THAT(unsupported_quotes("Det står “ FAKTURAN ska  betalas inom ” där.", sources),
              IsEmpty());
  EXPECT_THAT(unsupported_quotes("«30 dagar. priset är»", sources), IsEmpty());
  // Kinds in order: curly quotes first, then straight, then guillemets.
  EXPECT_THAT(unsupported_quotes("«guillemet citat» \"rakt citat här\" “krökt citat här”", sources),
              ElementsAre("krökt citat här", "rakt citat här", "guillemet citat"));
  // A missing closing mark ends that kind only.
  EXPECT_THAT(quotations("“ett citat som aldrig slutar \"ett annat citat\""),
              ElementsAre("ett annat citat"));
}

TEST(IsAbstention, FindsTheWordsInAnyCaseAndSpacing) {
  EXPECT_TRUE(is_abstention("Underlaget saknar svar på frågan."));
  EXPECT_TRUE(is_abstention("Enligt [S1] SAKNAR\n\t Svar källorna"));
  EXPECT_FALSE(is_abstention("Underlaget saknarsvar"));
  EXPECT_FALSE(is_abstention("Svaret finns i [S1]."));
}

}  // namespace
}  // namespace tavro
