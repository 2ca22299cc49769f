/*
 * Tests encoding_for_label, encoding_name and decode against the WHATWG Encoding Standard. The
 * tests cover each encoding reached through one label, label trimming and case, the windows-1252
 * control row, and how malformed bytes become U+FFFD. Each test walks a table of cases under
 * SCOPED_TRACE, so a failure names its row.
 */
#include "platform/charset/charset.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tavro::charset {
namespace {

using namespace std::string_view_literals;

// One row of the label table: the label to look up, the name it must resolve to, and input bytes
// with the text they must decode to.
struct KnownBytes {
  std::string_view label;
  std::string_view name;  // the encoding the label names
  // Rows whose bytes hold a zero use the sv suffix, so the view keeps its full length instead of
  // stopping at the zero.
  std::string_view bytes;
  // The expected result of decoding, as UTF-8.
  std::string_view text;
};

// One label of each encoding of the standard, with a byte sequence whose meaning differs
// from its neighbours'.
const KnownBytes EVERY_ENCODING[] = {
    {"unicode-1-1-utf-8", "UTF-8", "\xC3\xA5", "å"},
    {"866", "IBM866", "\x80", "А"},
    {"latin2", "ISO-8859-2", "\xB1", "ą"},
    {"latin3", "ISO-8859-3", "\xA1", "Ħ"},
    {"latin4", "ISO-8859-4", "\xA1", "Ą"},
    {"cyrillic", "ISO-8859-5", "\xB0", "А"},
    {"arabic", "ISO-8859-6", "\xC7", "ا"},
    {"greek", "ISO-8859-7", "\xE1", "α"},
    {"hebrew", "ISO-8859-8", "\xE0", "א"},
    {"logical", "ISO-8859-8-I", "\xE0", "א"},
    {"latin6", "ISO-8859-10", "\xA1", "Ą"},
    {"iso-8859-13", "ISO-8859-13", "\xE0", "ą"},
    {"iso-8859-14", "ISO-8859-14", "\xA1", "Ḃ"},
    {"l9", "ISO-8859-15", "\xA4", "€"},
    {"iso-8859-16", "ISO-8859-16", "\xA1", "Ą"},
    {"koi8", "KOI8-R", "\xC1", "а"},
    {"koi8-ru", "KOI8-U", "\xA4", "є"},
    {"mac", "macintosh", "\x8A", "ä"},
    {"tis-620", "windows-874", "\xA1", "ก"},
    {"cp1250", "windows-1250", "\x8A", "Š"},
    {"cp1251", "windows-1251", "\xE0", "а"},
    {"latin1", "windows-1252", "\xE5", "å"},
    {"cp1253", "windows-1253", "\xE1", "α"},
    {"latin5", "windows-1254", "\xF0", "ğ"},
    {"cp1255", "windows-1255", "\xE0", "א"},
    {"cp1256", "windows-1256", "\xC7", "ا"},
    {"cp1257", "windows-1257", "\xE0", "ą"},
    {"cp1258", "windows-1258", "\xC3", "Ă"},
    {"x-mac-ukrainian", "x-mac-cyrillic", "\x80", "А"},
    {"gb2312", "GBK", "\xC4\xE3", "你"},
    {"gb18030", "gb18030", "\x81\x30\x81\x30", "\u0080"},
    {"big5-hkscs", "Big5", "\xA4\x40", "一"},
    {"x-euc-jp", "EUC-JP", "\xA4\xA2", "あ"},
    {"csiso2022jp", "ISO-2022-JP", "\x1B$B$\"\x1B(B", "あ"},
    {"sjis", "Shift_JIS", "\x82\xA0", "あ"},
    {"korean", "EUC-KR", "\xC7\xD1", "한"},
    {"iso-2022-kr", "replacement", "abc", "\uFFFD"},
    {"utf-16be", "UTF-16BE",
     "\x00"
     "A"sv,
     "A"},
    {"utf-16", "UTF-16LE", "A\x00"sv, "A"},
    {"x-user-defined", "x-user-defined", "a\x80", "a\uF780"},
};

// For each row the label must resolve and report the row's name, and its bytes must decode to the
// row's text, so a wrong alias or a wrong table shows as a mismatch.
TEST(Charset, EveryEncodingDecodesAKnownSequenceThroughItsLabel) {
  for (const auto& c : EVERY_ENCODING) {
    SCOPED_TRACE(c.label);
    const auto encoding = encoding_for_label(c.label);
    ASSERT_TRUE(encoding.has_value());
    EXPECT_EQ(encoding_name(*encoding), c.name);
    EXPECT_EQ(decode(*encoding, c.bytes), c.text);
  }
}

TEST(Charset, LabelsAreTrimmedAndMatchedInAsciiLowerCase) {
  struct Case {
    std::string_view label;
    std::optional<std::string_view> name;
  };
  // Whitespace around a label is dropped and case ignored, while an inner space, an unknown label
  // or an empty one is refused.
  const Case cases[] = {
      {"  Latin1 ", "windows-1252"},
      {"\tUTF-8\n", "UTF-8"},
      {"ISO-8859-1", "windows-1252"},  // the standard reads Latin-1 as windows-1252
      {"windows-936", std::nullopt},   // an ICU alias, not a WHATWG label
      {"utf-32", std::nullopt},
      {"utf 8", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto encoding = encoding_for_label(c.label);
    // A case without a name expects the label to be refused.
    if (!c.name) {
      EXPECT_FALSE(encoding.has_value());
      continue;
    }
    ASSERT_TRUE(encoding.has_value());
    EXPECT_EQ(encoding_name(*encoding), *c.name);
  }
}

TEST(Charset, Windows1252HighControlRowFollowsTheStandardsIndex) {
  std::string bytes;
  // Every byte from 0x80 through 0x9F in order, one character each.
  for (int b = 0x80; b <= 0x9F; ++b) bytes += static_cast<char>(b);
  EXPECT_EQ(decode(Encoding::WINDOWS_1252, bytes),
            "€\u0081‚ƒ„…†‡ˆ‰Š‹Œ\u008DŽ\u008F\u0090‘’“”•–—˜™š›œ\u009DžŸ");
  // Bytes above the row map to the code point of the same value, as in Latin-1.
  EXPECT_EQ(decode(Encoding::WINDOWS_1252, "\xA0\xE5\xFF"), "\u00A0åÿ");
}

TEST(Charset, MalformedInputBecomesReplacementCharacters) {
  struct Case {
    std::string_view name;
    Encoding encoding;
    std::string_view bytes;
    std::string_view text;
  };
  // A lone surrogate or an odd last byte in UTF-16 gives one U+FFFD; a cut-off UTF-8 prefix
  // becomes one U+FFFD, while bytes that cannot go on, as in the overlong start and the encoded
  // surrogate, give one each.
  const Case cases[] = {
      {"utf-16le lone high surrogate", Encoding::UTF_16LE,
       "\x00\xD8"
       "A\x00"sv,
       "\uFFFDA"},
      {"utf-16le lone low surrogate", Encoding::UTF_16LE, "\x00\xDC"sv, "\uFFFD"},
      {"utf-16le surrogate pair", Encoding::UTF_16LE, "\x3D\xD8\x00\xDE"sv, "😀"},
      {"utf-16be odd final byte", Encoding::UTF_16BE,
       "\x00"
       "A\x00"sv,
       "A\uFFFD"},
      {"utf-8 truncated sequence", Encoding::UTF_8,
       "\xE2\x82"
       "A",
       "\uFFFDA"},
      {"utf-8 overlong start", Encoding::UTF_8, "\xF0\x80", "\uFFFD\uFFFD"},
      {"utf-8 surrogate", Encoding::UTF_8, "\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
      {"shift_jis truncated", Encoding::SHIFT_JIS, "a\x82", "a\uFFFD"},
      {"euc-kr invalid trail", Encoding::EUC_KR,
       "\xC7"
       "!",
       "\uFFFD!"},
      {"gb18030 truncated four-byte", Encoding::GB18030, "\x81\x30", "\uFFFD"},
      {"iso-8859-8 unmapped byte", Encoding::ISO_8859_8, "\xA1", "\uFFFD"},
      {"replacement of nothing", Encoding::REPLACEMENT, "", ""},
  };
  // The last case shows the replacement encoding gives empty text for empty input, not a U+FFFD.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode(c.encoding, c.bytes), c.text);
  }
}

}  // namespace
}  // namespace tavro::charset
