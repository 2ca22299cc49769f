/*
 * Tests DocumentBuilder and its helpers, which turn extracted text into numbered blocks that carry
 * the heading path above them. They cover whitespace normalization, fallback titles, locator JSON,
 * heading levels, title rules, tables labelled by their header row, section headings, and the size
 * limits. Blocks made by push_heading, push_paragraph and push_table take consecutive numbers as
 * their line range with the first locator flag set. push_block and push_page_block keep the
 * caller's locator and take no number. Past the limits, blocks either merge or the builder stops
 * and adds DOCUMENT_TOO_LARGE_NOTE. TableGatherer feeds rows into a builder.
 */
#include "core/extract/document.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tavro {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Path = std::vector<std::string>;

// The numbered locator the builder gives its own blocks.
Locator numbered(std::uint32_t n) { return Locator{n, n, std::nullopt, true, false, false}; }

// Every run of White_Space characters becomes one space and both ends are trimmed; U+200B is not
// White_Space and stays.
TEST(NormalizeWhitespace, CollapsesEveryWhiteSpaceCharacter) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"nbsp and line feed", "a\u00A0\u00A0b\n c", "a b c"},
      {"narrow nbsp", "10\u202F000 kr", "10 000 kr"},
      {"only spaces", "   ", ""},
      {"empty", "", ""},
      {"every other white space",
       "\t1\v2\f3\r4\u00855\u16806\u20007\u200A8\u20289\u2029a\u205Fb\u3000c ",
       "1 2 3 4 5 6 7 8 9 a b c"},
      {"zero-width space is not white space", "a\u200Bb", "a\u200Bb"},
      {"inner text untouched", "  Å  ä\u00A0 ö ", "Å ä ö"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalize_whitespace(c.input), c.expected);
  }
}

// Only the last extension is dropped, and a leading dot alone does not count as an extension.
// Ill-formed bytes become U+FFFD. A path ending in a slash has no file name and gives an empty
// title.
TEST(FallbackTitle, FileStemDecodedLeniently) {
  struct Case {
    const char* name;
    std::filesystem::path path;
    std::string title;
  };
  const Case cases[] = {
      {"last extension only", "/rot/mapp/rapport.tar.gz", "rapport.tar"},
      {"no extension", "/rot/LÄSMIG", "LÄSMIG"},
      {"dot file keeps its name", "/rot/.profil", ".profil"},
      {"latin-1 byte replaced", "/rot/caf\xE9.txt", "caf\uFFFD"},
      {"no file name", "/rot/mapp/", ""},
      {"empty path", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fallback_title_for_path(c.path), c.title);
  }
}

// An absent page prints as null. 4294967295 is the largest 32-bit value, which shows the page
// prints as unsigned.
TEST(LocatorJson, KeysInLexicographicOrder) {
  EXPECT_EQ(
      locator_json(Locator{1, 3, std::nullopt, false, false, false}),
      R"({"line_end":3,"line_start":1,"ocr":false,"page":null,"paragraphs":false,"vision":false})");
  EXPECT_EQ(
      locator_json(Locator{7, 7, 4294967295u, true, true, true}),
      R"({"line_end":7,"line_start":7,"ocr":true,"page":4294967295,"paragraphs":true,"vision":true})");
}

// Levels are clamped to 1..6, so 0 becomes 1 and 9 becomes 6. A new heading pops every stacked
// heading at its level or deeper: after [Noll(1), Nio(6)], Tre(3) pops Nio and gives [Noll, Tre].
TEST(DocumentBuilder, HeadingLevelsAreClamped) {
  DocumentBuilder builder;
  builder.push_heading(0, "Noll");
  builder.push_heading(9, "Nio");
  builder.push_heading(3, "Tre");
  ASSERT_EQ(builder.blocks().size(), 3u);
  EXPECT_EQ(builder.blocks()[0].kind, BlockKind::Heading(1));
  EXPECT_EQ(builder.blocks()[1].kind, BlockKind::Heading(6));
  EXPECT_THAT(builder.blocks()[1].heading_path, ElementsAre("Noll", "Nio"));
  EXPECT_THAT(builder.blocks()[2].heading_path, ElementsAre("Noll", "Tre"))
      << "a level-3 heading closes the level-6 one";
}

// C at the same level as B replaces it in the path. The paragraph is whitespace-normalized and
// sits under [A, C]. The four blocks take numbers 1 to 4.
TEST(DocumentBuilder, HeadingStackAndNumbers) {
  DocumentBuilder builder;
  builder.push_heading(1, "A");
  builder.push_heading(2, "B");
  builder.push_heading(2, "C");
  builder.push_paragraph(" text\u00A0här ");
  auto document = std::move(builder).finish_document("reserv", {});
  EXPECT_EQ(document.title, "A");
  EXPECT_THAT(document.blocks,
              ElementsAre(Block{"A", Path{"A"}, numbered(1), BlockKind::Heading(1)},
                          Block{"B", Path{"A", "B"}, numbered(2), BlockKind::Heading(2)},
                          Block{"C", Path{"A", "C"}, numbered(3), BlockKind::Heading(2)},
                          Block{"text här", Path{"A", "C"}, numbered(4), BlockKind::Paragraph}));
}

// The title is the text of the first non-blank heading, whatever its level. A blank heading is
// dropped entirely, so "Sen" becomes the title.
TEST(DocumentBuilder, TitleRules) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint8_t, std::string>> headings;
    std::string fallback;
    std::string title;
  };
  const Case cases[] = {
      {"first heading whatever its level", {{2, "B"}, {1, "A"}}, "fil", "B"},
      {"no heading gives the fallback", {}, "fil", "fil"},
      {"empty fallback", {}, "", ""},
      {"blank heading sets no title", {{1, " \u00A0 "}, {3, "Sen"}}, "fil", "Sen"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DocumentBuilder builder;
    for (const auto& [level, text] : c.headings) builder.push_heading(level, text);
    EXPECT_EQ(std::move(builder).finish_document(c.fallback, {}).title, c.title);
  }
}

// Level 1 after level 2 pops B, but the title stays the first heading, B.
TEST(DocumentBuilder, LowerRankHeadingReplacesThePath) {
  DocumentBuilder builder;
  builder.push_heading(2, "B");
  builder.push_heading(1, "A");
  EXPECT_THAT(builder.blocks()[1].heading_path, ElementsAre("A"));
  EXPECT_EQ(builder.title(), "B");
}

// Blank headings, blank paragraphs and tables whose cells are all blank add no block and take no
// number, so "första" is number 1 and the heading stack stays empty.
TEST(DocumentBuilder, EmptyTextsUseNoNumber) {
  DocumentBuilder builder;
  builder.push_heading(1, "   ");
  builder.push_paragraph("\u3000");
  builder.push_table({{"", " "}, {}});
  builder.push_paragraph("första");
  ASSERT_EQ(builder.blocks().size(), 1u);
  EXPECT_EQ(builder.blocks()[0].locator, numbered(1));
  EXPECT_THAT(builder.heading_stack(), IsEmpty());
}

// push_block keeps its text unnormalized and uses the given line range with no flags set. An
// all-blank code block is still dropped. The heading took 1, so the next paragraph takes 2.
TEST(DocumentBuilder, PushBlockKeepsTextAndCounter) {
  DocumentBuilder builder;
  builder.push_heading(1, "H");
  builder.push_block(BlockKind::Code, "  x  =  1\n", 4, 9, false);
  builder.push_block(BlockKind::Code, " \n\t", 10, 10, false);
  builder.push_paragraph("p");
  ASSERT_EQ(builder.blocks().size(), 3u);
  EXPECT_EQ(builder.blocks()[1],
            (Block{"  x  =  1\n", Path{"H"}, Locator{4, 9, std::nullopt, false, false, false},
                   BlockKind::Code}));
  EXPECT_EQ(builder.blocks()[2].locator, numbered(2)) << "push_block does not count";
}

// One row alone joins its non-empty cells with " | ". Otherwise, blank rows are skipped, the first
// remaining row becomes the header and adds no block, and each later row becomes "Header: value"
// pairs joined by "; ". Empty values are skipped. Cells past the header, or under an empty header
// cell, appear bare.
TEST(DocumentBuilder, TablesAreLabelledByTheirHeaderRow) {
  using Rows = std::vector<std::vector<std::string>>;
  struct Case {
    const char* name;
    Rows rows;
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {"one row joins non-empty cells", {{"a", "", "b"}}, {"a | b"}},
      {"header row labels the values",
       {{"Namn", "Ålder"}, {"Eva", "41"}, {"", "7"}, {"", ""}},
       {"Namn: Eva; Ålder: 41", "Ålder: 7"}},
      {"extra cells and empty header cells give bare values",
       {{"A", ""}, {"1", "2", "3"}},
       {"A: 1; 2; 3"}},
      {"empty rows before the header are dropped",
       {{" ", ""}, {"K", "V"}, {"x\u00A0 y", "z"}},
       {"K: x y; V: z"}},
      {"nothing left", {{"", "\t"}}, {}},
      {"no rows", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DocumentBuilder builder;
    builder.push_heading(1, "T");
    builder.push_table(c.rows);
    std::vector<std::string> texts;
    for (std::size_t i = 1; i < builder.blocks().size(); ++i) {
      const Block& block = builder.blocks()[i];
      EXPECT_EQ(block.kind, BlockKind::TableRow);
      // The heading took number 1, so the row at index i has number i + 1.
      EXPECT_EQ(block.locator, numbered(static_cast<std::uint32_t>(i + 1)));
      EXPECT_THAT(block.heading_path, ElementsAre("T"));
      texts.push_back(block.text);
    }
    EXPECT_EQ(texts, c.texts);
  }
}

// The section heading is normalized and placed at level 2, which pops the level-3 "Djup". A second
// section heading replaces the first. Section headings add no block and take no number, so the
// first cell is number 3. Notes passed to finish_document are kept as given.
TEST(DocumentBuilder, SectionHeadingOpensALevelTwoPath) {
  DocumentBuilder builder;
  builder.push_heading(1, "Bok");
  builder.push_heading(3, "Djup");
  builder.set_section_heading(" Blad\u00A01 ");
  builder.push_paragraph("cell");
  builder.set_section_heading("Blad 2");
  builder.push_paragraph("cell");
  auto document = std::move(builder).finish_document("fil", {"not"});
  ASSERT_EQ(document.blocks.size(), 4u);
  EXPECT_EQ(document.blocks[2],
            (Block{"cell", Path{"Bok", "Blad 1"}, numbered(3), BlockKind::Paragraph}));
  EXPECT_THAT(document.blocks[3].heading_path, ElementsAre("Bok", "Blad 2"));
  EXPECT_EQ(document.title, "Bok");
  EXPECT_THAT(document.notes, ElementsAre("not"));
  EXPECT_THAT(document.images, IsEmpty());
}

TEST(DocumentBuilder, SectionHeadingNeverSetsTheTitle) {
  DocumentBuilder builder;
  builder.set_section_heading("Blad");
  // The title comes from the fallback because section headings never count as headings for the
  // title.
  EXPECT_EQ(std::move(builder).finish_document("fil", {}).title, "fil");
}

// A builder that already holds MAX_SEPARATE_BLOCKS blocks under the heading H.
DocumentBuilder builder_at_the_block_limit() {
  DocumentBuilder builder;
  builder.push_heading(1, "H");
  // The loop starts at 1 because the heading is already the first block.
  for (std::size_t i = 1; i < MAX_SEPARATE_BLOCKS; ++i) builder.push_paragraph("a");
  return builder;
}

// Past the limit, a block of the same kind, headings, page and flags as the one before
// it joins it until that one holds MERGED_BLOCK_BYTES; the blocks before the limit
// stay as they are, headings stand alone, and nothing is dropped.
TEST(DocumentBuilder, BlocksPastTheLimitShareBlocks) {
  DocumentBuilder builder = builder_at_the_block_limit();
  const auto n = static_cast<std::uint32_t>(MAX_SEPARATE_BLOCKS);
  builder.push_paragraph("b");   // n + 1: a block of its own
  builder.push_paragraph("c");   // joins it
  builder.push_block(BlockKind::ListItem, "d", 7, 7, true);
  builder.push_block(BlockKind::ListItem, "e", 8, 9, true);
  builder.push_block(BlockKind::ListItem, "f", 10, 10, false);  // other locator flags
  builder.push_page_block(3, "g", false);
  builder.push_page_block(4, "h", false);  // another page
  builder.push_heading(2, "I");
  builder.push_heading(2, "J");
  builder.push_paragraph("k");   // under other headings than the last paragraph
  builder.push_paragraph(std::string(MERGED_BLOCK_BYTES, 'l'));
  builder.push_paragraph("m");   // the block before holds enough
  const auto document = std::move(builder).finish_document("t", {});
  // Nine blocks follow the limit: bc, de, f, g, h, I, J, kl and m.
  ASSERT_EQ(document.blocks.size(), MAX_SEPARATE_BLOCKS + 9);
  EXPECT_EQ(document.blocks[MAX_SEPARATE_BLOCKS - 1],
            (Block{"a", Path{"H"}, numbered(n), BlockKind::Paragraph}));
  // push_page_block gives line range 0..0, the given page and no flags.
  const Locator page3{0, 0, 3, false, false, false};
  const Locator page4{0, 0, 4, false, false, false};
  EXPECT_THAT(
      std::vector(document.blocks.begin() + MAX_SEPARATE_BLOCKS, document.blocks.end()),
      ElementsAre(Block{"b\n\nc", Path{"H"}, Locator{n + 1, n + 2, std::nullopt, true, false, false},
                        BlockKind::Paragraph},
                  Block{"d\n\ne", Path{"H"}, Locator{7, 9, std::nullopt, true, false, false},
                        BlockKind::ListItem},
                  Block{"f", Path{"H"}, Locator{10, 10, std::nullopt, false, false, false},
                        BlockKind::ListItem},
                  Block{"g", Path{"H"}, page3, BlockKind::Paragraph},
                  Block{"h", Path{"H"}, page4, BlockKind::Paragraph},
                  Block{"I", Path{"H", "I"}, numbered(n + 3), BlockKind::Heading(2)},
                  Block{"J", Path{"H", "J"}, numbered(n + 4), BlockKind::Heading(2)},
                  Block{"k\n\n" + std::string(MERGED_BLOCK_BYTES, 'l'), Path{"H", "J"},
                        Locator{n + 5, n + 6, std::nullopt, true, false, false},
                        BlockKind::Paragraph},
                  Block{"m", Path{"H", "J"}, numbered(n + 7), BlockKind::Paragraph}));
  EXPECT_THAT(document.notes, IsEmpty());
}

// What cannot share a block stops at MAX_BLOCKS blocks, and a long heading copied into
// every block below it at MAX_DOCUMENT_BYTES: the rest is dropped, and the document says
// so after the reader's own notes.
TEST(DocumentBuilder, PastItsBoundsTheBuilderStopsWithANote) {
  {
    DocumentBuilder headings = builder_at_the_block_limit();
    // Headings never merge, so pushing MAX_BLOCKS of them onto a builder already at
    // MAX_SEPARATE_BLOCKS fills it. Later headings and "sist" are dropped, and the last block kept
    // is a heading.
    for (std::size_t i = 0; i < MAX_BLOCKS; ++i) headings.push_heading(2, "Bild");
    EXPECT_TRUE(headings.full());
    headings.push_paragraph("sist");
    const auto document = std::move(headings).finish_document("t", {"egen"});
    EXPECT_EQ(document.blocks.size(), MAX_BLOCKS);
    EXPECT_EQ(document.blocks.back().text, "Bild");
    // The builder's note comes after the caller's own notes.
    EXPECT_THAT(document.notes, ElementsAre("egen", DOCUMENT_TOO_LARGE_NOTE));
  }
  DocumentBuilder long_heading;
  // Each block copies the 1 MiB heading into its path, so every paragraph adds about 1 MiB toward
  // MAX_DOCUMENT_BYTES. The block count therefore lands just under MAX_DOCUMENT_BYTES >> 20. The
  // loop stops when the builder is full, or after 1000 paragraphs.
  long_heading.push_heading(1, std::string(1 << 20, 'H'));
  for (int i = 0; i < 1000 && !long_heading.full(); ++i) long_heading.push_paragraph("a");
  EXPECT_TRUE(long_heading.full());
  const auto document = std::move(long_heading).finish_document("t", {});
  EXPECT_LT(document.blocks.size(), MAX_DOCUMENT_BYTES >> 20);
  EXPECT_GT(document.blocks.size(), (MAX_DOCUMENT_BYTES >> 20) - 4);
  EXPECT_THAT(document.notes, ElementsAre(DOCUMENT_TOO_LARGE_NOTE));
}

// A table larger than a gatherer may hold gives its rows as they end, still under the
// header row's labels; a row with more cells than any document could keep is cut where
// it passes the bound, and the builder keeps nothing after it.
TEST(TableGatherer, LargeTablesFlowUnderTheirHeaderAndWideRowsAreCut) {
  DocumentBuilder builder;
  TableGatherer table(builder);
  // The header row is Namn, an empty cell and Värde. It adds no block itself.
  for (const char* header : {"Namn", "", "Värde"}) table.add_cell(header);
  table.end_row();
  const std::string value(64, 'v');
  // One row more than MAX_HELD_TABLE_BYTES / 64, so the held rows pass the bound and must be
  // released before the table ends.
  const std::size_t rows = MAX_HELD_TABLE_BYTES / value.size() + 1;
  for (std::size_t i = 0; i < rows; ++i) {
    for (const std::string& cell : {std::string(), std::string("x"), value}) table.add_cell(cell);
    table.end_row();
  }
  EXPECT_GT(builder.blocks().size(), 0u);  // before the table ended
  table.end_table();
  ASSERT_EQ(builder.blocks().size(), rows);
  // The empty cell under Namn is skipped, "x" under the empty header cell appears bare, and the
  // value is labelled Värde.
  EXPECT_EQ(builder.blocks().front().text, "x; Värde: " + value);
  // With no heading, the path is empty, and the rows take numbers 1 to rows.
  EXPECT_EQ(builder.blocks().back(),
            (Block{"x; Värde: " + value, Path{}, numbered(static_cast<std::uint32_t>(rows)),
                   BlockKind::TableRow}));

  DocumentBuilder wide;
  TableGatherer row(wide);
  // MAX_TABLE_ROW_CELLS + 1 pairs of an empty cell and "a". The kept text holds exactly
  // MAX_TABLE_ROW_CELLS of the 'a' cells, and the builder is full afterwards.
  for (std::size_t i = 0; i <= MAX_TABLE_ROW_CELLS; ++i) {
    row.add_cell("");
    row.add_cell("a");
  }
  row.end_row();
  row.end_table();
  EXPECT_TRUE(wide.full());
  const auto document = std::move(wide).finish_document("t", {});
  ASSERT_EQ(document.blocks.size(), 1u);
  EXPECT_EQ(std::ranges::count(document.blocks[0].text, 'a'), MAX_TABLE_ROW_CELLS);
  EXPECT_THAT(document.notes, ElementsAre(DOCUMENT_TOO_LARGE_NOTE));
}

}  // namespace
}  // namespace tavro
