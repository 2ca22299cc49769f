/*
 * Checks how text files are decoded and split into paragraph blocks. decode_text_file picks UTF-8
 * or UTF-16 from a byte-order mark, or UTF-8 when there is none, and turns each CR LF or lone CR
 * into LF. for_each_line splits on LF. extract_plain_text joins runs of non-blank lines into
 * paragraph blocks that record their first and last line, and any byte sequence invalid in the
 * chosen encoding fails with UnknownEncoding. The last tests hold the block limit and memory use
 * at the 25 MiB size cap.
 */
#include "core/extract/text.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/support/address_space_limit.hpp"
#include "tests/support/hostile_documents.hpp"
#include "tests/support/matchers.hpp"

namespace tavro {
namespace {

using ::testing::ElementsAre;
using testing::FailsWith;
using ::testing::IsEmpty;

// Views the text's bytes in place, without copying, so the span is valid only while the text
// lives.
ByteSpan bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Builds a locator from one-based line first to line last, with the other fields unset.
Locator lines(std::uint32_t first, std::uint32_t last) {
  return Locator{first, last, std::nullopt, false, false, false};
}

TEST(DecodeTextFile, Encodings) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
  };
  // Without a mark the bytes are read as UTF-8, even UTF-16 data, whose zero bytes stay in the
  // text. A mark alone gives an empty text. In "crlf and lone cr", each CR LF and each lone CR
  // becomes one LF, so "\n\r\r" gives three line ends.
  const Case cases[] = {
      {"plain utf-8", "Hej då", "Hej då"},
      {"utf-8 bom dropped", "\xEF\xBB\xBFHej", "Hej"},
      {"utf-8 bom alone", "\xEF\xBB\xBF", ""},
      {"utf-16le bom alone", "\xFF\xFE", ""},
      {"utf-16be bom alone", "\xFE\xFF", ""},
      {"utf-16le", std::string("\xFF\xFEH\0\xE5\0", 6), "Hå"},
      {"utf-16be", std::string("\xFE\xFF\0H\0\xE5", 6), "Hå"},
      {"utf-16le surrogate pair", std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), "😀"},
      {"utf-16 without bom is utf-8 with zeros", std::string("H\0i\0", 4),
       std::string("H\0i\0", 4)},
      {"crlf and lone cr", "a\r\nb\rc\n\r\rd\r", "a\nb\nc\n\n\nd\n"},
      {"utf-16 line ends",
       std::string("\xFF\xFE"
                   "a\0\r\0\n\0b\0\r\0",
                   12),
       "a\nb\n"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto text = decode_text_file(bytes_of(c.bytes));
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, c.text);
  }
}

TEST(DecodeTextFile, RefusesOtherEncodings) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Each case breaks its encoding: an odd byte count or an unpaired surrogate in UTF-16, or bytes
  // not allowed in UTF-8, even after a mark.
  const Case cases[] = {
      {"latin-1", "caf\xE9"},
      {"utf-16le odd byte count", std::string("\xFF\xFEH\0i", 5)},
      {"utf-16le one odd byte", "\xFF\xFE\x41"},
      {"lone high surrogate at end", std::string("\xFF\xFE\x3D\xD8", 4)},
      {"high surrogate before letter", std::string("\xFF\xFE\x3D\xD8H\0", 6)},
      {"lone low surrogate", std::string("\xFE\xFF\xDE\x00", 4)},
      {"bad utf-8 after bom", "\xEF\xBB\xBF\xC0\xAF"},
      {"surrogate encoded in utf-8", "\xED\xA0\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(decode_text_file(bytes_of(c.bytes)), FailsWith<ExtractError::UnknownEncoding>());
  }
}

TEST(SplitLines, FinalLineFeedGivesAnEmptyLine) {
  // An empty text still yields one empty line, and a final LF yields an empty last line.
  const auto lines = [](std::string_view text) {
    std::vector<std::string_view> out;
    for_each_line(text, [&](std::string_view line) { out.push_back(line); });
    return out;
  };
  EXPECT_THAT(lines(""), ElementsAre(""));
  EXPECT_THAT(lines("a\n\nb\n"), ElementsAre("a", "", "b", ""));
}

TEST(PlainText, ParagraphsWithTheirLineRanges) {
  // The "\t" line is blank and ends the first paragraph. Lines are joined with one space after
  // their ends are trimmed, while spaces inside a line ("två  tre") stay. Trailing blank lines
  // make no block.
  const auto document =
      extract_plain_text(bytes_of("ett\n  två  tre \nfyra\n\t\nfem\n\n\n"), "anteckning");
  ASSERT_TRUE(document.has_value());
  EXPECT_EQ(document->title, "anteckning");
  EXPECT_THAT(document->blocks,
              ElementsAre(Block{"ett två  tre fyra", {}, lines(1, 3), BlockKind::Paragraph},
                          Block{"fem", {}, lines(5, 5), BlockKind::Paragraph}));
  EXPECT_THAT(document->notes, IsEmpty());
}

TEST(PlainText, CarriageReturnsAloneEndLines) {
  const auto document = extract_plain_text(bytes_of("a\rb\r\rc"), "");
  ASSERT_TRUE(document.has_value());
  EXPECT_THAT(document->blocks, ElementsAre(Block{"a b", {}, lines(1, 2), BlockKind::Paragraph},
                                            Block{"c", {}, lines(4, 4), BlockKind::Paragraph}));
}

// Past the block limit, paragraphs share blocks of their lines: nothing is lost.
TEST(PlainText, ParagraphsPastTheBlockLimitShareBlocks) {
  std::string text;
  for (std::size_t i = 0; i < MAX_SEPARATE_BLOCKS + 3; ++i) text += "a\n\n";
  const auto document = extract_plain_text(bytes_of(text), "t");
  ASSERT_TRUE(document.has_value());
  ASSERT_EQ(document->blocks.size(), MAX_SEPARATE_BLOCKS + 1);
  const auto first = static_cast<std::uint32_t>(2 * MAX_SEPARATE_BLOCKS + 1);
  EXPECT_EQ(document->blocks.back(),
            (Block{"a\n\na\n\na", {}, lines(first, first + 4), BlockKind::Paragraph}));
}

// Files at the 25 MiB cap made to cost memory per line or per paragraph, read in a child
// that may map only 300 MiB more than the file.
TEST(PlainText, FilesAtTheSizeCapStayWithinBoundedMemory) {
  const std::pair<const char*, Bytes> cases[] = {
      {"tiny paragraphs", testing::text_of_tiny_paragraphs(25 << 20)},
      {"carriage returns", testing::text_of_carriage_returns(25 << 20)},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(testing::passes_in_capped_child(
        300u << 20, 60, [&] { return extract_plain_text(bytes, "t").has_value(); }));
  }
}

TEST(PlainText, BlankFileHasNoBlocksAndBadBytesFail) {
  // A line holding only a no-break space counts as blank. Bytes that are not valid UTF-8 and carry
  // no mark fail.
  const auto blank = extract_plain_text(bytes_of(" \n\u00A0\n"), "tom");
  ASSERT_TRUE(blank.has_value());
  EXPECT_THAT(blank->blocks, IsEmpty());
  EXPECT_EQ(blank->title, "tom");
  EXPECT_THAT(extract_plain_text(bytes_of("\x93quoted\x94"), "x"),
              FailsWith<ExtractError::UnknownEncoding>());
}

}  // namespace
}  // namespace tavro
