/*
 * Table tests for the Unicode helpers: White_Space membership, counting letters and digits, strict
 * UTF-8 validation compared with lossy decoding, trimming, root-locale lower-casing, and counting
 * and cutting by code point. Each case runs under SCOPED_TRACE, so a failure reports the case name
 * or the code point.
 */
#include "core/unicode.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavro {
namespace {

TEST(Unicode, WhiteSpaceIsExactlyTheWhiteSpaceProperty) {
  const char32_t white[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,  0x1680,
                            0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t c : white) {
    // Prints the code point as a number, so a failing character can be identified.
    SCOPED_TRACE(static_cast<unsigned>(c));
    EXPECT_TRUE(is_white_space(c));
  }
  // Look-alikes without the property: zero-width space, BOM, NUL, information separators.
  const char32_t not_white[] = {0x00, 0x1C, 0x1F, 0x200B, 0xFEFF, 0x180E, 'a', 0x2060};
  for (char32_t c : not_white) {
    SCOPED_TRACE(static_cast<unsigned>(c));
    EXPECT_FALSE(is_white_space(c));
  }
}

// Counts characters that are Alphabetic or in a number category (Nd, Nl, No). U+0345 counts
// because it is Alphabetic, although it is a combining mark. Symbols, punctuation and emoji count
// zero. An ill-formed byte counts nothing: "a\xff" gives 1.
TEST(Unicode, LettersAndDigitsCountAlphabeticAndNumbers) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t expected;
  };
  const Case cases[] = {
      {"ascii", "Ab1 ,.!", 3},
      {"swedish letters", "åäö ÅÄÖ", 6},
      {"superscript two is No", "x²", 2},
      {"roman numeral is Nl", "Ⅻ", 1},
      {"arabic-indic digit is Nd", "٣", 1},
      {"vulgar fraction is No", "½", 1},
      {"combining mark with Alphabetic", "a\u0345", 2},
      {"symbols and punctuation", "€§–→😀", 0},
      {"cjk ideographs", "漢字", 2},
      {"invalid byte counts nothing", std::string("a\xff"), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(count_letters_and_digits(c.text), c.expected);
  }
}

// A byte that can never continue a valid sequence gets its own U+FFFD, so "\xC0\xAF" becomes two
// and the surrogate "\xED\xA0\x80" becomes three. A valid but cut-off prefix becomes a single
// U+FFFD: "\xF0\x9F\x98" followed by 'z' gives one U+FFFD, then 'z'. An embedded NUL is valid and
// kept.
TEST(Unicode, StrictValidationAndLossyDecoding) {
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
    std::string lossy;
  };
  const std::string fffd = "\uFFFD";
  const Case cases[] = {
      {"empty", "", true, ""},
      {"ascii with nul", std::string("a\0b", 3), true, std::string("a\0b", 3)},
      {"four byte", "😀", true, "😀"},
      {"max scalar", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},
      {"lone continuation", "a\x80z", false, "a" + fffd + "z"},
      {"overlong slash", "\xC0\xAF", false, fffd + fffd},
      {"overlong three byte", "\xE0\x80\xAF", false, fffd + fffd + fffd},
      {"surrogate", "\xED\xA0\x80", false, fffd + fffd + fffd},
      {"above max", "\xF4\x90\x80\x80", false, fffd + fffd + fffd + fffd},
      {"truncated at end", "ok\xE2\x82", false, "ok" + fffd},
      {"truncated then ascii", "\xF0\x9F\x98z", false, fffd + "z"},
      {"latin-1 byte", "caf\xE9", false, "caf" + fffd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
    EXPECT_EQ(decode_utf8_lossy(c.bytes), c.lossy);
  }
}

// Trimming uses the same White_Space set, so U+200B is kept. The stray byte after the space is not
// white space, so nothing at that end is trimmed.
TEST(Unicode, TrimRemovesWhiteSpaceOnly) {
  struct Case {
    const char* name;
    std::string text;
    std::string both;
    std::string end;
  };
  const Case cases[] = {
      {"ascii", " \t a b \r\n", "a b", " \t a b"},
      {"unicode spaces", "\u3000\u00A0x\u2028\u202F", "x", "\u3000\u00A0x"},
      {"only white", " \u00A0 ", "", ""},
      {"non-space ending", "  å", "å", "  å"},
      {"zero-width space stays", "\u200Bx\u200B", "\u200Bx\u200B", "\u200Bx\u200B"},
      {"stray byte at end stays", "x \x80", "x \x80", "x \x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trim_white_space(c.text), c.both);
    EXPECT_EQ(trim_white_space_end(c.text), c.end);
  }
}

TEST(Unicode, LowerCaseUsesRootLocale) {
  EXPECT_EQ(to_lower("ÅÄÖ Rapport.PDF"), "åäö rapport.pdf");
  // Root locale: no Turkish dotless i; capital I with dot keeps its combining dot.
  EXPECT_EQ(to_lower("I"), "i");
  EXPECT_EQ(to_lower("\u0130"), "i\u0307");
  EXPECT_EQ(to_lower("ΣΑΣ"), "σας") << "final sigma by context";
  // The ill-formed byte is replaced by U+FFFD, so to_lower decodes lossily before folding case.
  EXPECT_EQ(to_lower("A\xffZ"), "a\uFFFDz");
}

TEST(Unicode, CharactersAreCountedAndCutAsCodePoints) {
  EXPECT_EQ(count_code_points(""), 0u);
  EXPECT_EQ(count_code_points("åäö"), 3u);
  // The ill-formed 0xFF counts as one code point between 'a' and 'b'.
  EXPECT_EQ(count_code_points("a\xff" "b"), 3u);  // an ill-formed byte is one character
  EXPECT_EQ(first_code_points("åäö", 2), "åä");
  // Asking for more code points than the string holds returns the whole string.
  EXPECT_EQ(first_code_points("åäö", 9), "åäö");
  EXPECT_EQ(first_code_points("åäö", 0), "");
}

}  // namespace
}  // namespace tavro
