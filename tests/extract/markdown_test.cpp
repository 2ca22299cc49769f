/*
 * Checks extract_markdown on small inputs. Each test turns text into bytes with bytes_of, reads it
 * with read, and compares the blocks, heading paths, line ranges, title and notes with values
 * built by block. The cases cover the line rules for headings, paragraphs, list items, tables and
 * fences, the heading stack and title, and unclosed fences. They also cover merging past
 * MAX_SEPARATE_BLOCKS, the stop at MAX_BLOCKS within a capped child process, and decoding.
 */
#include "core/extract/markdown.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/extract/text.hpp"
#include "tests/support/address_space_limit.hpp"
#include "tests/support/hostile_documents.hpp"
#include "tests/support/matchers.hpp"

namespace tavro {
namespace {

using ::testing::ElementsAre;
using testing::FailsWith;
using ::testing::IsEmpty;
using Path = std::vector<std::string>;

// Views the characters of text as unsigned bytes without copying; the span borrows text, so the
// string must outlive it.
ByteSpan bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A failed extraction is recorded as a test failure and yields an empty ExtractedDocument, so the
// caller's comparisons still run and show the difference.
ExtractedDocument read(std::string_view markdown, std::string_view fallback = "fil") {
  auto document = extract_markdown(bytes_of(markdown), fallback);
  EXPECT_TRUE(document.has_value());
  return document ? std::move(*document) : ExtractedDocument{};
}

// Expected Markdown blocks carry only a line range in their locator: no page, and all three flags
// false.
Block block(std::string text, Path path, std::uint32_t first, std::uint32_t last, BlockKind kind) {
  return Block{std::move(text), std::move(path),
               Locator{first, last, std::nullopt, false, false, false}, kind};
}

// Each case is one small document and the (kind, text, lines) of every block it gives.
TEST(Markdown, LineRules) {
  // The heading path is not listed here; the loop below derives it.
  struct Expected {
    BlockKind kind;
    std::string text;
    std::uint32_t first;
    std::uint32_t last;
  };
  struct Case {
    const char* name;
    std::string markdown;
    std::vector<Expected> blocks;
  };
  const auto P = BlockKind::Paragraph;
  const auto L = BlockKind::ListItem;
  const auto T = BlockKind::TableRow;
  const auto C = BlockKind::Code;
  const auto H2 = BlockKind::Heading(2);
  const Case cases[] = {
      {"closed atx heading", "## Title ##", {{H2, "Title", 1, 1}}},
      {"hash glued to a word is text", "#Rubrik", {{P, "#Rubrik", 1, 1}}},
      {"seven hashes are text", "####### ord", {{P, "####### ord", 1, 1}}},
      {"hashes only are text", "## ##\n#", {{P, "## ## #", 1, 2}}},
      {"trailing hash of the text goes", "## C#", {{H2, "C", 1, 1}}},
      {"tab after hashes is text", "#\tx", {{P, "#\tx", 1, 1}}},
      {"paragraph joins trimmed lines",
       "  ett  \ntvå\n\ntre",
       {{P, "ett två", 1, 2}, {P, "tre", 4, 4}}},
      {"table with separator", "| A | B |\n|---|:-:|\n| 1 | 2 |", {{T, "A: 1; B: 2", 3, 3}}},
      {"table without separator", "| A | B |\n| 1 | 2 |", {{T, "1 | 2", 2, 2}}},
      {"one-row table gives nothing", "| A | B |", {}},
      {"empty cell gives an empty piece", "|A|B|C|\n|-|-|-|\n|1||3|", {{T, "A: 1; ; C: 3", 3, 3}}},
      {"cells beyond or under empty headers are bare",
       "| A | |\n|-|-|\n| 1 | 2 | 3 |",
       {{T, "A: 1; 2; 3", 3, 3}}},
      {"a second dash row after the separator is data", "|A|\n|-|\n|--|", {{T, "A: --", 3, 3}}},
      {"row of bars alone makes no block", "|A|\n||\n|x|", {{T, "x", 3, 3}}},
      {"text ends the table", "|A|\n|-|\nmitt\n|1|", {{P, "mitt", 3, 3}}},
      {"table flushes the paragraph",
       "text\n|A|\n|-|\n|1|",
       {{P, "text", 1, 1}, {T, "A: 1", 4, 4}}},
      {"list item with continuation",
       "- ett\n  två\nefter",
       {{L, "ett två", 1, 2}, {P, "efter", 3, 3}}},
      {"list markers",
       "* a\n+ b\n12. c\n1.d",
       {{L, "a", 1, 1}, {L, "b", 2, 2}, {L, "c", 3, 3}, {P, "1.d", 4, 4}}},
      {"tab continues a list item", "1. a\n\tb", {{L, "a b", 1, 2}}},
      {"blank line ends a list item", "- a\n\n  b", {{L, "a", 1, 1}, {P, "b", 3, 3}}},
      {"paragraph then list", "p\n- a", {{P, "p", 1, 1}, {L, "a", 2, 2}}},
      {"fence closed by the other fence", "```py\nx = 1   \n\n~~~ ignored", {{C, "x = 1\n", 1, 4}}},
      {"empty code block is kept", "~~~\n~~~", {{C, "", 1, 2}}},
      {"code keeps markdown as text", "```\n# no\n| a |\n```", {{C, "# no\n| a |", 1, 4}}},
      {"fence flushes pending text", "p\n```\nc\n```", {{P, "p", 1, 1}, {C, "c", 2, 4}}},
      {"two backquotes are text", "``\nx", {{P, "`` x", 1, 2}}},
      {"setext and rules are text", "Titel\n===\n---", {{P, "Titel === ---", 1, 3}}},
      {"inline markup stays", "**fet** [länk](x)", {{P, "**fet** [länk](x)", 1, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto document = read(c.markdown);
    std::vector<Block> expected;
    for (const auto& e : c.blocks) {
      Path path;
      // No case has a block after a heading, so a heading's path is its own text and every other
      // expected path is empty.
      if (e.kind.is_heading()) path = {e.text};
      expected.push_back(block(e.text, path, e.first, e.last, e.kind));
    }
    EXPECT_EQ(document.blocks, expected);
    // None of these inputs, fences included, may leave a note; unclosed fences are tested
    // separately below.
    EXPECT_THAT(document.notes, IsEmpty());
  }
}

TEST(Markdown, HeadingStackAndTitle) {
  // "Före" leads the path of "text" before any level-1 heading. "Fyra" at level 2 drops "Två" and
  // "Tre" but keeps "Ett". The list item takes the latest path, and "Fem" at level 1 resets it to
  // itself. The title is the first level-1 heading, not "Före" or "Fem".
  const auto document = read("## Före\ntext\n# Ett\n## Två\n### Tre\n## Fyra\n- punkt\n# Fem");
  EXPECT_EQ(document.title, "Ett");
  EXPECT_THAT(document.blocks,
              ElementsAre(block("Före", {"Före"}, 1, 1, BlockKind::Heading(2)),
                          block("text", {"Före"}, 2, 2, BlockKind::Paragraph),
                          block("Ett", {"Ett"}, 3, 3, BlockKind::Heading(1)),
                          block("Två", {"Ett", "Två"}, 4, 4, BlockKind::Heading(2)),
                          block("Tre", {"Ett", "Två", "Tre"}, 5, 5, BlockKind::Heading(3)),
                          block("Fyra", {"Ett", "Fyra"}, 6, 6, BlockKind::Heading(2)),
                          block("punkt", {"Ett", "Fyra"}, 7, 7, BlockKind::ListItem),
                          block("Fem", {"Fem"}, 8, 8, BlockKind::Heading(1))));
}

TEST(Markdown, TitleFallsBackWithoutALevelOneHeading) {
  // With no level-1 heading, or no input at all, the title is the fallback passed in.
  EXPECT_EQ(read("## Två\ntext", "reserv").title, "reserv");
  EXPECT_EQ(read("", "reserv").title, "reserv");
  EXPECT_THAT(read(" \n\t\n").blocks, IsEmpty());
}

TEST(Markdown, UnclosedFenceGetsANoteAndItsLines) {
  struct Case {
    const char* name;
    std::string markdown;
    Block code;
    std::string note;
  };
  const Case cases[] = {
      {"final line feed counts as a line", "# R\n```\nkod\n",
       block("kod\n", {"R"}, 2, 4, BlockKind::Code),
       "kodblock som börjar på rad 2 avslutas aldrig"},
      {"no final line feed", "text\n\n~~~\na\nb", block("a\nb", {}, 3, 5, BlockKind::Code),
       "kodblock som börjar på rad 3 avslutas aldrig"},
      {"fence on the last line", "```", block("", {}, 1, 1, BlockKind::Code),
       "kodblock som börjar på rad 1 avslutas aldrig"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto document = read(c.markdown);
    ASSERT_FALSE(document.blocks.empty());
    EXPECT_EQ(document.blocks.back(), c.code);
    EXPECT_THAT(document.notes, ElementsAre(c.note));
  }
}

// Past the block limit, a block of the same kind under the same headings takes the
// next ones in; the blocks before the limit stay as they are, and a heading always
// stands alone and starts afresh.
TEST(Markdown, BlocksPastTheLimitShareBlocks) {
  std::string markdown;
  for (std::size_t i = 0; i < MAX_SEPARATE_BLOCKS; ++i) markdown += "a\n\n";
  markdown += "b\n\nb2\n\n- c\n- d\n# R\ne\n\nf\n";
  // This is the line of "b". After it come "b2" on line+2, the list items on line+4 and line+5, "#
  // R" on line+6, and "e" and "f" on line+7 and line+9.
  const auto line = static_cast<std::uint32_t>(2 * MAX_SEPARATE_BLOCKS + 1);
  const auto document = read(markdown);
  // The M separate paragraphs plus four: merged "b" paragraphs, merged list items, the heading,
  // and the merged paragraphs under it.
  ASSERT_EQ(document.blocks.size(), MAX_SEPARATE_BLOCKS + 4);
  // A merged block joins its texts with a blank line and spans from the first line to the last of
  // what it took in.
  EXPECT_THAT(std::vector(document.blocks.end() - 5, document.blocks.end()),
              ElementsAre(block("a", {}, line - 2, line - 2, BlockKind::Paragraph),
                          block("b\n\nb2", {}, line, line + 2, BlockKind::Paragraph),
                          block("c\n\nd", {}, line + 4, line + 5, BlockKind::ListItem),
                          block("R", {"R"}, line + 6, line + 6, BlockKind::Heading(1)),
                          block("e\n\nf", {"R"}, line + 7, line + 9, BlockKind::Paragraph)));
}

// Lines that cannot share a block (headings, or kinds that take turns) stop at the
// builder's bounds with its note, in a child that may map only 300 MiB more than the
// file; before, they cost a block each.
TEST(Markdown, HeadingsAndAlternatingKindsStopAtTheBuildersBounds) {
  const std::pair<const char*, std::string> cases[] = {
      {"headings", "# a\n"},
      {"paragraphs and list items", "a\n- b\n"},
  };
  for (const auto& [name, unit] : cases) {
    SCOPED_TRACE(name);
    std::string markdown;
    // 25 << 20 is 26,214,400 bytes, and only whole units are added; for example, 6,553,600
    // four-byte headings.
    markdown.reserve(25 << 20);
    while (markdown.size() + unit.size() <= (25u << 20)) markdown += unit;
    // The child passes only with exactly MAX_BLOCKS blocks and DOCUMENT_TOO_LARGE_NOTE as the
    // single note.
    EXPECT_TRUE(testing::passes_in_capped_child(300u << 20, 60, [&] {
      const auto document = extract_markdown(bytes_of(markdown), "t");
      return document && document->blocks.size() == MAX_BLOCKS &&
             document->notes == std::vector<std::string>{std::string(DOCUMENT_TOO_LARGE_NOTE)};
    }));
  }
}

TEST(Markdown, FileAtTheSizeCapStaysWithinBoundedMemory) {
  const Bytes bytes = testing::text_of_tiny_paragraphs(25 << 20);
  EXPECT_TRUE(testing::passes_in_capped_child(
      300u << 20, 60, [&] { return extract_markdown(bytes, "t").has_value(); }));
}

TEST(Markdown, DecodesLikeTextFiles) {
  const auto utf16 = std::string("\xFF\xFE#\0 \0H\0\r\0\n\0x\0", 14);
  const auto document = read(utf16);
  EXPECT_THAT(document.blocks, ElementsAre(block("H", {"H"}, 1, 1, BlockKind::Heading(1)),
                                           block("x", {"H"}, 2, 2, BlockKind::Paragraph)));
  // An order mark followed by one lone byte leaves an incomplete unit, and the read fails rather
  // than guessing.
  EXPECT_THAT(extract_markdown(bytes_of("\xFF\xFE#"), "x"),
              FailsWith<ExtractError::UnknownEncoding>());
  // High bytes with no order mark that are not valid UTF-8 give UnknownEncoding, not some other
  // decoding.
  EXPECT_THAT(extract_markdown(bytes_of("r\xE4ksm\xF6rg\xE5s"), "x"),
              FailsWith<ExtractError::UnknownEncoding>());
}

}  // namespace
}  // namespace tavro
