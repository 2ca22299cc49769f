/*
 * Checks the HTML reader end to end: raw page bytes go into extract_html, and the blocks and title
 * that come back are compared, mostly through expect_reader_cases tables of name, page, expected
 * title and expected block summaries. Each summary pairs a kind prefix (H2, P, L, T, C) with the
 * block's text, so one string pins both kind and content. The cases cover charset detection, title
 * choice, skipped or hidden markup, tables with omitted end tags, and unclosed elements. Separate
 * tests cover block numbering, decode_html_entities on its own, and the byte limit MAX_HTML_BYTES.
 */
#include "core/extract/html.hpp"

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

// Each case gives the charset by a byte order mark, a meta element or neither; the expected text
// shows which decoding won, for example an ISO-8859-1 label read as windows-1252 so that its quote
// bytes become curly quotes.
TEST(ExtractHtml, Decoding) {
  // The UTF-16 cases build std::string with an explicit length of 10 because the bytes contain
  // NULs, and the pointer-only constructor would stop at the first one.
  expect_reader_cases(
      extract_html,
      {
          {"iso-8859-1 in a meta element reads as windows-1252",
           "<meta charset=\"ISO-8859-1\"><p>\x93Hej\x94 p\xE5 dig</p>",
           "reserv",
           {"P \u201CHej\u201D på dig"}},
          {"bytes that are not utf-8 without a charset read as windows-1252",
           "<p>r\xE4ksm\xF6rg\xE5s \x80</p>",
           "reserv",
           {"P räksmörgås €"}},
          {"utf-8 without a charset", "<p>räksmörgås</p>", "reserv", {"P räksmörgås"}},
          {"utf-8 byte order mark", "\xEF\xBB\xBF<p>\xC3\xA5 \xFF</p>", "reserv", {"P å \uFFFD"}},
          {"utf-16le byte order mark",
           std::string("\xFF\xFE<\0p\0>\0\xE5\0", 10),
           "reserv",
           {"P å"}},
          {"utf-16be byte order mark",
           std::string("\xFE\xFF\0<\0p\0>\0\xE5", 10),
           "reserv",
           {"P å"}},
          {"a sniffed utf-16 label on an ascii page reads as utf-8",
           "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-16\"><p>Hej då</p>",
           "reserv",
           {"P Hej då"}},
          {"a sniffed label with quotes and a cyrillic page",
           "<meta charset='windows-1251'><p>\xEF\xF0\xE8\xE2\xE5\xF2</p>",
           "reserv",
           {"P привет"}},
      });
}

// The title comes from a non-blank title element, else the first heading, else "reserv", as the
// cases show.
TEST(ExtractHtml, TitleAndHead) {
  // An unclosed title swallows the rest of the page, so only the paragraph before it survives;
  // text inside head, such as a style rule, never becomes a block.
  expect_reader_cases(
      extract_html,
      {
          {"the title element wins over the first heading",
           "<html><head><title> Årsrapport &amp; bilagor </title></head><body><h2>Inledning</h2>"
           "<p>Text</p></body></html>",
           "Årsrapport & bilagor",
           {"H2 Inledning", "P Text"}},
          {"a white-space-only title gives way to the first heading",
           "<title>  \n </title><h3>Rubrik</h3>",
           "Rubrik",
           {"H3 Rubrik"}},
          {"a white-space-only title and no heading give the fallback",
           "<title> </title><p>Text</p>",
           "reserv",
           {"P Text"}},
          {"an unclosed title outside the head takes all the text after it",
           "<p>Före</p><title>Resten<p>Efter</p>",
           "reserv",
           {"P Före"}},
          {"a page without </head> is read from its body",
           "<html><head><title>T</title><meta charset=utf-8><body><p>Brödtext</p></body>",
           "T",
           {"P Brödtext"}},
          {"the head's own text is never read",
           "<head><style>p{}</style>Metatext</head><p>Text</p>",
           "reserv",
           {"P Text"}},
      });
}

// Hiding comes from the hidden attribute, display none or aria-hidden, but not overflow hidden;
// the first case shows a hidden division's skip ends at the first closing tag inside it.
TEST(ExtractHtml, SkippedAndHiddenContent) {
  // The script case shows that the skip stops at the first closing script tag even inside a
  // string, so the rest of the string leaks out as a paragraph.
  expect_reader_cases(
      extract_html,
      {
          {"a hidden division ends at the first inner closing tag",
           "<div hidden><div>Dold</div>Synlig efter</div><p>Sist</p>",
           "reserv",
           {"P Synlig efter", "P Sist"}},
          {"display none and aria-hidden",
           "<span style=\"display: none\">Dold</span><p aria-hidden=\"true\">Dold</p><p>Kvar</p>",
           "reserv",
           {"P Kvar"}},
          {"overflow hidden is not hidden",
           "<div style=\"overflow:hidden\">Synlig</div>",
           "reserv",
           {"P Synlig"}},
          {"a hidden void element is only ignored",
           "<input type=\"hidden\" value=\"x\"><p>Text</p>",
           "reserv",
           {"P Text"}},
          {"a closing script tag inside a script string ends the skip",
           "<script>var s = \"</script>\";</script><p>Text</p>",
           "reserv",
           {"P \";", "P Text"}},
          {"comments, doctype and processing instructions",
           "<!DOCTYPE html><?xml version=\"1.0\"?><!-- <p>inte</p> --><p>Text</p><!-- ohne slut",
           "reserv",
           {"P Text"}},
          {"cdata is text without entity decoding",
           "<p><![CDATA[a &amp; b]]> c</p>",
           "reserv",
           {"P a &amp; b c"}},
          {"a lone < is text", "<p>1 < 2 <= 3</p>", "reserv", {"P 1 < 2 <= 3"}},
          {"a > inside a quoted attribute does not end the tag",
           "<p title=\"a > b\">Text</p>",
           "reserv",
           {"P Text"}},
      });
}

// A table with a header row gives "header: value" pairs joined by "; " for each data row, while a
// table of one row joins its cells with " | ".
TEST(ExtractHtml, BlocksAndTables) {
  // Rows and cells may omit end tags; a table, pre or cell still open at the end of the page
  // yields nothing, and pre keeps inner spacing but trims the line break after the opening tag and
  // trailing white space.
  expect_reader_cases(
      extract_html,
      {
          {"headings, paragraphs and list items",
           "<h1>Ett</h1><p>Stycke</p><ul><li>Först</li><li>Sedan</ul><h2>Två</h2>text",
           "Ett",
           {"H1 Ett", "P Stycke", "L Först", "L Sedan", "H2 Två", "P text"}},
          {"br outside a table splits paragraphs",
           "<p>ett<br>två</p>",
           "reserv",
           {"P ett", "P två"}},
          {"br inside a cell is a space",
           "<table><tr><td>ett<br>två</td></tr></table>",
           "reserv",
           {"T ett två"}},
          {"a header row with two data rows",
           "<table><tr><th>Namn</th><th>Ålder</th></tr><tr><td>Eva</td><td>41</td></tr>"
           "<tr><td>Per</td><td>7</td></tr></table>",
           "reserv",
           {"T Namn: Eva; Ålder: 41", "T Namn: Per; Ålder: 7"}},
          {"a table of one row",
           "<table><tr><td>a</td><td>b</td></tr></table>",
           "reserv",
           {"T a | b"}},
          // Their end tags may be left out: a new row ends the open one, a new cell the
          // open cell.
          {"a tr that starts while a row is open ends that row",
           "<table><tr><td>Namn</td></tr><tr><td>kvar</td><tr><td>Eva</td></tr></table>",
           "reserv",
           {"T Namn: kvar", "T Namn: Eva"}},
          {"a td that starts while a cell is open ends that cell",
           "<table><tr><td>kvar<td>också</td></tr></table>",
           "reserv",
           {"T kvar | också"}},
          {"a table without any end tags of rows and cells",
           "<table><tr><th>Stad<th>Län\n<tr><td>Stad1<td>Län1\n<tr><td>Stad2<td>Län2</table>",
           "reserv",
           {"T Stad: Stad1; Län: Län1", "T Stad: Stad2; Län: Län2"}},
          {"a cell left open before the table ends",
           "<table><tr><th>A<th>B<tr><td>1<td>2</td></table>",
           "reserv",
           {"T A: 1; B: 2"}},
          {"a nested table gives its text to the enclosing cell",
           "<table><tr><td>a<table><tr><td>inre</td></tr></table></td><td>b</td></tr></table>",
           "reserv",
           {"T a inre | b"}},
          {"an unclosed table, pre element and cell are dropped",
           "<p>Före</p><table><tr><td>borta",
           "reserv",
           {"P Före"}},
          {"pre keeps its line breaks and inner spacing",
           "<pre>\n  int x;\n  x  = 1;   \n</pre>",
           "reserv",
           {"C   int x;\n  x  = 1;"}},
          {"an unclosed pre yields nothing", "<p>Före</p><pre>kod", "reserv", {"P Före"}},
      });
}

// One page holding a heading, list item, pre, table row and trailing paragraph checks numbering
// across all block kinds.
TEST(ExtractHtml, BlocksAreNumberedOneAfterAnother) {
  const auto document = extract_html(
      bytes_of("<h1>A</h1><ul><li>b</li></ul><pre>c</pre><table><tr><td>d</td></tr></table><p>e"),
      "");
  // The empty second argument still gives a document, because the h1 supplies the title.
  ASSERT_TRUE(document.has_value());
  // Blocks are numbered 1 to 5 in order, whatever their kind.
  EXPECT_THAT(testing::paragraph_numbers(*document), ElementsAre(1, 2, 3, 4, 5));
  for (const auto& block : document->blocks) {
    EXPECT_TRUE(block.locator.paragraphs);
    // Every block, the h1 itself included, carries the heading path {"A"}.
    EXPECT_EQ(block.heading_path, std::vector<std::string>{"A"});
  }
}

// Decoding is case-sensitive and needs the closing semicolon: "&AMP;" and "&amp" stay as they are,
// and "&amp;amp;" is decoded once to "&amp;".
TEST(DecodeHtmlEntities, References) {
  // Numeric references outside Unicode scalar values, such as a surrogate or 0x110000, stay
  // literal, while a leading plus sign in a decimal reference is accepted.
  const std::pair<const char*, const char*> cases[] = {
      {"a&nbsp;b", "a b"},
      {"&#x41;&#X41;&#65;&#+65;", "AAAA"},
      {"&okänt; och &amp", "&okänt; och &amp"},
      {"fisk & chips", "fisk & chips"},
      {"&#xD800; &#x110000; &#;", "&#xD800; &#x110000; &#;"},
      {"&lt;&gt;&quot;&apos;&euro;&Aring;&szlig;", "<>\"'€Åß"},
      {"&AMP; &amp;amp;", "&AMP; &amp;"},
      {"&abcdefghijkl;", "&abcdefghijkl;"},  // a name of 12 bytes is never a reference
      {"&#0000000065; &#00000000065;", "A &#00000000065;"},  // 11 bytes, then 12
      {"&&&amp;&&", "&&&&&"},
  };
  // SCOPED_TRACE names the input in any failure message, since the cases share one loop.
  for (const auto& [text, decoded] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(decode_html_entities(text), decoded);
  }
}

// The limit is inclusive: a page of exactly MAX_HTML_BYTES is read, and one byte more is refused.
TEST(ExtractHtml, SizeLimit) {
  // The page is spaces up to the limit; the replace below swaps 8 bytes for 8, so the size stays
  // exactly MAX_HTML_BYTES.
  std::string page(MAX_HTML_BYTES, ' ');
  page.replace(0, 8, "<p>Ja</p");
  const auto document = extract_html(bytes_of(page), "");
  ASSERT_TRUE(document.has_value());
  EXPECT_THAT(block_summaries(*document), ElementsAre("P Ja"));

  // The one extra byte puts the page over the limit, so extraction fails with the size error
  // instead of returning blocks.
  page += ' ';
  EXPECT_THAT(extract_html(bytes_of(page), ""),
              HasErrorText("dokumentet kan inte läsas: HTML-filen är för stor"));
}

}  // namespace
}  // namespace tavro
