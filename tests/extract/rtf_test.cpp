/*
 * Runs extract_rtf over small RTF strings and checks the block summaries ("H1 A", "P …", "T …", "L
 * …") or the error texts. expect_reader_cases takes a case name, the RTF text, the fallback title
 * and the expected summaries.
 */
#include "core/extract/rtf.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/block_summary.hpp"
#include "tests/support/matchers.hpp"

namespace tavro {
namespace {

using testing::block_summaries;
using testing::bytes_of;
using ::testing::ElementsAre;
using testing::expect_reader_cases;
using testing::HasErrorText;

// Paragraph styles named "heading N" or "rubrik N", in either case, become headings with N held to
// 1–6: "Rubrik 0" gives H1 and "heading 12" gives H6. "Title" gives H1. "Heading1", with no space,
// stays a paragraph. \s8 matches only a character style (cs8), so it stays a paragraph.
TEST(ExtractRtf, StyleNamesMakeHeadings) {
  const std::string rtf =
      "{\\rtf1\\ansi{\\stylesheet{\\s0 Normal;}{\\s1 heading 1;}{\\s2 Heading 2;}"
      "{\\s3 rubrik 3;}{\\s4 Rubrik 0;}{\\s5 heading 12;}{\\s6 Title;}{\\s7 Heading1;}"
      "{\\*\\cs8 heading 1;}}"
      "\\pard\\s1 A\\par\\pard\\s2 B\\par\\pard\\s3 C\\par\\pard\\s4 D\\par\\pard\\s5 E\\par"
      "\\pard\\s6 F\\par\\pard\\s7 G\\par\\pard\\s8 H\\par\\pard\\s0 I\\par}";
  const auto document = extract_rtf(bytes_of(rtf), "reserv");
  ASSERT_TRUE(document.has_value());
  EXPECT_EQ(document->title, "A");
  EXPECT_THAT(block_summaries(*document),
              ElementsAre("H1 A", "H2 B", "H3 C", "H1 D", "H6 E", "H1 F", "P G", "P H", "P I"));
}

TEST(ExtractRtf, EscapesAndCodePages) {
  expect_reader_cases(
      extract_rtf,
      {
          {"a unicode escape drops its one fallback character",
           "{\\rtf1 a\\u8364?b}",
           "reserv",
           {"P a€b"}},
          {"uc2 drops two, a hexadecimal escape counting as one",
           "{\\rtf1\\uc2 x\\u8364\\'80?y}",
           "reserv",
           {"P x€y"}},
          {"a negative unicode escape", "{\\rtf1 \\u-3913?}", "reserv", {"P \uF0B7"}},
          {"ansicpg1251", "{\\rtf1\\ansi\\ansicpg1251 \\'e0}", "reserv", {"P а"}},
          {"a code page without an encoding reads as windows-1252",
           "{\\rtf1\\ansi\\ansicpg99999 \\'e0}",
           "reserv",
           {"P à"}},
          {"no code page is windows-1252", "{\\rtf1 \\'93a\\'94}", "reserv", {"P \u201Ca\u201D"}},
          {"shift_jis", "{\\rtf1\\ansicpg932 \\'82\\'a0}", "reserv", {"P あ"}},
          {"gbk", "{\\rtf1\\ansicpg936 \\'c4\\'e3}", "reserv", {"P 你"}},
          {"euc-kr", "{\\rtf1\\ansicpg949 \\'c7\\'d1\\'b1\\'db}", "reserv", {"P 한글"}},
          {"big5", "{\\rtf1\\ansicpg950 \\'a4\\'40}", "reserv", {"P 一"}},
          {"an invalid hexadecimal escape adds nothing", "{\\rtf1 a\\'zzb}", "reserv", {"P ab"}},
          {"escaped braces and backslash", "{\\rtf1 \\{a\\\\b\\}}", "reserv", {"P {a\\b}"}},
          {"typographic words",
           "{\\rtf1 \\lquote a\\rquote  \\ldblquote b\\rdblquote \\endash\\emdash\\bullet}",
           "reserv",
           {"P \u2018a\u2019 \u201Cb\u201D\u2013\u2014\u2022"}},
          {"line, tab, non-breaking hyphen and space",
           "{\\rtf1 a\\line b\\tab c\\_d\\~e}",
           "reserv",
           {"P a b c-d e"}},
      });
}

// The listed destinations and \* groups are skipped, while a field's fldrslt is kept. \bin8 skips
// exactly eight raw bytes after its space, "}}}}Bin\", so the next brace closes the pict group and
// "Efter" follows.
TEST(ExtractRtf, DestinationsNeverReachTheText) {
  expect_reader_cases(
      extract_rtf,
      {
          {"font table, colour table, info, pict, header and ignorable destinations",
           "{\\rtf1{\\fonttbl{\\f0\\fswiss Arial;}}{\\colortbl;\\red0\\green0\\blue0;}"
           "{\\info{\\title Dold}{\\author Dold}}{\\*\\generator Dold}{\\*\\okand Dold \\'e5}"
           "{\\pict\\pngblip 89504e470d0a}{\\header Dold\\par}{\\field{\\*\\fldinst HYPERLINK x}"
           "{\\fldrslt Synlig}} text\\par}",
           "reserv",
           {"P Synlig text"}},
          {"a bin picture whose data holds braces and backslashes",
           "{\\rtf1 Före{\\pict\\bin8 }}}}Bin\\}Efter\\par}",
           "reserv",
           {"P FöreEfter"}},
          {"bin data running past the end",
           "{\\rtf1 Före\\par{\\pict\\bin99 }}}",
           "reserv",
           {"P Före"}},
      });
}

// \cell ends a cell and \row ends a row. The first row is the header ("Namn: Eva; Ålder: 41"), and
// a one-row table reads "a | b". \ls and \pnlvl mark list items until \pard.
TEST(ExtractRtf, TablesListsAndParagraphs) {
  expect_reader_cases(
      extract_rtf,
      {
          {"a table then a paragraph",
           "{\\rtf1 \\trowd\\intbl Namn\\cell Ålder\\cell\\row\\intbl Eva\\cell 41\\cell\\row"
           "\\pard Efter\\par}",
           "reserv",
           {"T Namn: Eva; Ålder: 41", "P Efter"}},
          {"a table at the end",
           "{\\rtf1 Före\\par\\intbl a\\cell b\\cell\\row}",
           "reserv",
           {"P Före", "T a | b"}},
          {"a list until pard",
           "{\\rtf1 \\ls1 ett\\par två\\par\\pard tre\\par}",
           "reserv",
           {"L ett", "L två", "P tre"}},
          {"pnlvl is a list too", "{\\rtf1 \\pnlvl1 ett\\par}", "reserv", {"L ett"}},
          {"text after the final brace is read",
           "{\\rtf1 a\\par}efter",
           "reserv",
           {"P a", "P efter"}},
          {"an escaped line end ends a paragraph", "{\\rtf1 a\\\nb}", "reserv", {"P a", "P b"}},
          {"sect and page end paragraphs",
           "{\\rtf1 a\\sect b\\page c}",
           "reserv",
           {"P a", "P b", "P c"}},
      });
}

// "{\rtf1 " plus 198 braces opens 199 groups and is read.
TEST(ExtractRtf, Limits) {
  std::string nested = "{\\rtf1 ";
  nested += std::string(198, '{') + "djupt" + std::string(199, '}');
  const auto deep = extract_rtf(bytes_of(nested), "");
  ASSERT_TRUE(deep.has_value());
  EXPECT_THAT(block_summaries(*deep), ElementsAre("P djupt"));

  // Index 7 is just after "{\rtf1 ", so this makes 200 open groups, and the file is refused.
  nested.insert(7, "{");
  EXPECT_THAT(extract_rtf(bytes_of(nested), ""),
              HasErrorText("dokumentet kan inte läsas: RTF-filen är för djupt nästlad"));

  // A file of exactly MAX_RTF_BYTES is read even though its group is never closed; one byte more
  // is refused.
  std::string large(MAX_RTF_BYTES, ' ');
  large.replace(0, 9, "{\\rtf1 Ja");
  const auto read = extract_rtf(bytes_of(large), "");
  ASSERT_TRUE(read.has_value());
  EXPECT_THAT(block_summaries(*read), ElementsAre("P Ja"));
  large += '}';
  EXPECT_THAT(extract_rtf(bytes_of(large), ""),
              HasErrorText("dokumentet kan inte läsas: RTF-filen är för stor"));

  // The file must begin with the lower-case "{\rtf": empty input, a truncated start, "\RTF1" and
  // plain text are all refused.
  for (const char* not_rtf : {"", "{\\rt", "{\\RTF1 a}", "hej hej"}) {
    SCOPED_TRACE(not_rtf);
    EXPECT_THAT(extract_rtf(bytes_of(not_rtf), ""),
                HasErrorText("dokumentet kan inte läsas: filen är inte ett RTF-dokument"));
  }
}

}  // namespace
}  // namespace tavro
