// The shared text functions: citation stripping, truncation, the match form and the
// source header.
#include "core/answer/answer_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavro {
namespace {

struct TextCase {
  const char* name;
  std::string input;
  std::string expected;
};

// Markers are recognised whether or not the label is capitalised; this is visible in the cases
// below.
TEST(StripCitations, DropsMarkersAndTheSpaceBeforeThem) {
  const TextCase cases[] = {
      {"marker before full stop", "Priset är 5 kr [S2].", "Priset är 5 kr."},
      {"comma list", "Se [S1, S2] här", "Se här"},
      {"semicolon list", "Se [S3; S4]", "Se"},
      {"adjacent markers lose one space", "a [S1][S2] b", "a b"},
      {"words between labels", "Se [S1 och S2].", "Se [S1 och S2]."},
      {"empty piece", "Se [S1,].", "Se [S1,]."},
      {"not a label", "Se [x].", "Se [x]."},
      {"small s", "Se [s1].", "Se [s1]."},
      {"blank", "Se [ ].", "Se [ ]."},
      {"no closing bracket", "Se [S1 och mer", "Se [S1 och mer"},
      {"inner bracket starts a marker", "[[S1]", "["},
      {"closing bracket too far", "[S1" + std::string(38, ' ') + "]",
       "[S1" + std::string(38, ' ') + "]"},
      {"closing bracket at reach", "x [S1" + std::string(37, ' ') + "]", "x"},
      {"bad bytes kept", "a\xff [S1]", "a\xff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(strip_citations(c.input), c.expected);
  }
}

TEST(TruncateText, CutsAtASentenceEndInTheSecondHalfOrAddsAnEllipsis) {
  std::string late(500, 'a');
  late[299] = '.';
  std::string early(500, 'a');
  early[99] = '.';
  early[399] = ' ';  // trailing whitespace of the cut goes before the ellipsis
  // Worked example, late: the full stop sits at byte 299, and 299 ≥ 400/2, so the cut falls just
  // after it, giving 300 bytes. Early: the full stop at byte 99 is under 200. So 400 characters
  // are taken, the trailing space at 399 is dropped, and the ellipsis is added.
  EXPECT_EQ(truncate_text(late, 400), late.substr(0, 300));
  EXPECT_EQ(truncate_text(early, 400), early.substr(0, 399) + "…");

  // Short texts are only trimmed; limits count characters, offsets count bytes.
  EXPECT_EQ(truncate_text("  kort text \n", 400), "kort text");
  // The length is exactly the limit, so nothing is cut. One more "å" goes over the limit, and with
  // no sentence end it gets the ellipsis.
  EXPECT_EQ(truncate_text("ååå", 3), "ååå");
  EXPECT_EQ(truncate_text("åååå", 3), "ååå…");
  // "!" at byte 4 of "åå!bbb" cut to 6 characters: 4 >= 6 / 2.
  EXPECT_EQ(truncate_text("åå!bbbcc", 6), "åå!");
  // "?" at byte 1 < 3, so the ellipsis form.
  EXPECT_EQ(truncate_text("a?bbbbbcc", 6), "a?bbbb…");
  // The line break acts as the cut point. "Första raden" takes 13 bytes because "ö" is two, so the
  // break sits at byte 13 ≥ 20/2.
  EXPECT_EQ(truncate_text("Första raden\nandra raden är lång", 20), "Första raden");
}

TEST(NormalizeForMatch, CollapsesWhitespaceAndLowerCasesFully) {
  const TextCase cases[] = {
      {"runs and ends", "  Hej\t\n VÄRLD \u00A0", "hej värld"},
      {"full mapping", "\u0130STANBUL", "i\u0307stanbul"},
      {"empty", " \n ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalize_for_match(c.input), c.expected);
  }
}

// The title is dropped from the heading only when the heading starts with the title followed by "
// > ". Otherwise the whole heading follows " – ".
TEST(SourceHeader, DropsTheTitleFromTheHeadingPath) {
  const struct {
    const char* name;
    std::string title;
    std::string heading_path;
    std::string expected;
  } cases[] = {
      {"title then heading", "Avtal", "Avtal > Betalning > Ränta", "Avtal – Betalning > Ränta"},
      {"no heading", "Avtal", "", "Avtal"},
      {"other heading", "Avtal", "Inledning", "Avtal – Inledning"},
      {"title alone twice", "Avtal", "Avtal", "Avtal – Avtal"},
      {"title without separator", "Avtal", "Avtalet > Del", "Avtal – Avtalet > Del"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SearchHit hit;
    hit.title = c.title;
    hit.heading_path = c.heading_path;
    EXPECT_EQ(source_header(hit), c.expected);
  }
}

}  // namespace
}  // namespace tavro
