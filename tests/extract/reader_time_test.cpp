// Files whose shape costs a careless reader its rows times a width (the rows held so far,
// the header's cells, the header's text), read in a child that may map only 300 MiB more
// than the test holds and spend 10 s of processor time. Read with each row costing its
// own cells, every one takes a second or so; with a row that walks something growing
// with the table, minutes. Then the time budget that ends any reader still too slow.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>

#include "core/extract/docx.hpp"
#include "core/extract/html.hpp"
#include "core/extract/legacy_word.hpp"
#include "core/extract/markdown.hpp"
#include "tests/support/address_space_limit.hpp"
#include "tests/support/costly_tables.hpp"

namespace tavro {
namespace {

bool has_note(const ExtractedDocument& document) {
  return std::ranges::find(document.notes, DOCUMENT_TOO_LARGE_NOTE) != document.notes.end();
}

// `count` blocks, every one reading `text`, except those that read `other` (when given).
std::function<bool(const ExtractedDocument&)> blocks_reading(std::size_t count, std::string text,
                                                            std::string other = {}) {
  return [=](const ExtractedDocument& document) {
    return document.blocks.size() == count && !has_note(document) &&
           std::ranges::all_of(document.blocks, [&](const Block& block) {
             return block.text == text || (!other.empty() && block.text == other);
           });
  };
}

TEST(ReaderTime, EachRowCostsItsOwnCellsNotTheTablesWidth) {
  struct Case {
    const char* name;
    Bytes (*make)();
    DocumentReader read;
    std::function<bool(const ExtractedDocument&)> read_whole;
  };
  const Case cases[] = {
      // Each table's first row is its header: 59 999 rows "a: a" and the paragraph after.
      {".doc of 8 tables of 60 000 rows found by their marks",
       [] { return testing::word_of_tables_by_marks(8, 60'000); }, extract_word97,
       blocks_reading(8 * 60'000, "a: a", "p")},
      {"Markdown header cell of 1 MiB of spaces, 40 000 rows",
       [] { return testing::markdown_of_wide_header_cell(1 << 20, ' ', false, 40'000); },
       extract_markdown, blocks_reading(40'000, "a")},
      {"Markdown header cell of 1 MiB of spaces as a label, 40 000 rows",
       [] { return testing::markdown_of_wide_header_cell(1 << 20, ' ', true, 40'000); },
       extract_markdown, blocks_reading(40'000, "a")},
      // Each row's block repeats the 1 MiB label: the builder is full long
      // before the rows end, and the rest is not walked.
      {"Markdown header cell of 1 MiB of letters as a label, 400 000 rows",
       [] { return testing::markdown_of_wide_header_cell(1 << 20, 'x', true, 400'000); },
       extract_markdown,
       [](const ExtractedDocument& document) {
         return has_note(document) && !document.blocks.empty() &&
                document.blocks.size() < 400'000 &&
                std::ranges::all_of(document.blocks, [](const Block& block) {
                  return block.text == std::string(1 << 20, 'x') + ": a";
                });
       }},
      {"DOCX header of 262 000 cells, rows skipping to its last column",
       [] { return testing::docx_of_rows_skipping_columns(262'000, 200'000); }, extract_docx,
       blocks_reading(200'000, "h: v")},
      {"HTML paragraph of 4 Mi ampersands",
       [] { return testing::html_of_ampersands(4 << 20); }, extract_html,
       blocks_reading(1, std::string(4 << 20, '&'))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = c.make();
    EXPECT_TRUE(testing::passes_in_capped_child(300u << 20, 10, [&] {
      const auto document = c.read(bytes, "t");
      return document && c.read_whole(*document);
    }));
  }
}

// A reader past its time budget ends with what it has read, and the document says the
// rest was not read. The budget is lowered here; a whole page of this size takes far
// longer than it.
TEST(ReaderTime, AReaderPastItsTimeBudgetEndsWithWhatItReadAndTheNote) {
  constexpr std::size_t PARAGRAPHS = 900'000;  // each a block of its own
  std::string page;
  page.reserve(PARAGRAPHS * 8);
  for (std::size_t i = 0; i < PARAGRAPHS; ++i) page += "<p>a</p>";

  DocumentBuilder builder(std::chrono::milliseconds(20));
  html_to_blocks(page, builder);
  const ExtractedDocument document = std::move(builder).finish_document("t", {});
  EXPECT_TRUE(has_note(document));
  EXPECT_GT(document.blocks.size(), 0u);
  EXPECT_LT(document.blocks.size(), PARAGRAPHS);

  DocumentBuilder spent(std::chrono::nanoseconds(0));
  TableGatherer table(spent);
  for (std::size_t row = 0; row < 100'000 && !spent.full(); ++row) {
    table.add_cell("a");
    table.end_row();
  }
  EXPECT_TRUE(spent.full());
}

}  // namespace
}  // namespace tavro
