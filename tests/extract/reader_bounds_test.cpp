// Files of millions of paragraphs or slides, read in a child that may map only 300 MiB
// more than the file: every reader's blocks pass through the builder, whose bounds hold
// whatever the format. Each file costs far more than that without them; the benchmark
// (bench/reader_memory_bench) reads the same kinds at their readers' size caps.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "core/extract/docx.hpp"
#include "core/extract/html.hpp"
#include "core/extract/legacy_powerpoint.hpp"
#include "core/extract/legacy_word.hpp"
#include "core/extract/markdown.hpp"
#include "core/extract/odf.hpp"
#include "core/extract/pptx.hpp"
#include "core/extract/rtf.hpp"
#include "tests/support/address_space_limit.hpp"
#include "tests/support/hostile_documents.hpp"

namespace tavro {
namespace {

TEST(ReaderBounds, MillionsOfParagraphsOrSlidesStayWithinBoundedMemory) {
  struct Case {
    const char* name;
    Bytes (*make)();
    DocumentReader read;
    bool noted;  // the builder stopped: what cannot share a block passed its bounds
  };
  const Case cases[] = {
      {".doc of 6 M one-letter paragraphs",
       [] { return testing::word_of_tiny_paragraphs(24'000'000); }, extract_word97, false},
      {".ppt of 3 M empty slides", [] { return testing::ppt_of_empty_slides(24'000'000); },
       extract_powerpoint97, true},
      {".ppt of 2 M slides of one letter",
       [] { return testing::ppt_of_one_letter_slides(34'000'000); }, extract_powerpoint97, true},
      {".odt of 3 M paragraphs", [] { return testing::odt_of_paragraphs(3'000'000); },
       extract_odf, false},
      {".docx of 1.85 M paragraphs", [] { return testing::docx_of_paragraphs(1'850'000); },
       extract_docx, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = c.make();
    EXPECT_TRUE(testing::passes_in_capped_child(300u << 20, 30, [&] {
      const auto document = c.read(bytes, "t");
      if (!document) return false;
      const bool noted = std::ranges::find(document->notes, DOCUMENT_TOO_LARGE_NOTE) !=
                         document->notes.end();
      return document->blocks.size() > MAX_SEPARATE_BLOCKS &&
             document->blocks.size() <= MAX_BLOCKS && noted == c.noted;
    }));
  }
}

// What a .ppt reader gathers before its first block, the slide list, the persist
// directory and the text atoms of one slide, is bounded where it grows: a list of
// millions of groups costs nothing held, and a slide keeps no more atoms than the
// builder keeps blocks.
TEST(ReaderBounds, PowerPointStructuresStayWithinBoundedMemory) {
  struct Case {
    const char* name;
    Bytes (*make)();
    std::size_t blocks;  // 0: more than MAX_SEPARATE_BLOCKS
    bool noted;          // the builder's note
  };
  const Case cases[] = {
      {".ppt whose slide list holds 2.5 M groups",
       [] { return testing::ppt_of_long_slide_list(52'000'000, false); }, 2, false},
      {".ppt whose slide list names one slide 2.5 M times",
       [] { return testing::ppt_of_long_slide_list(52'000'000, true); }, 2, false},
      {".ppt of one slide of 3 M letters",
       [] { return testing::ppt_of_one_slide_of_letters(27'000'000, false); }, 0, true},
      {".ppt of one slide of 3 M letters, each also in its slide-list group",
       [] { return testing::ppt_of_one_slide_of_letters(54'000'000, true); }, 0, true},
      // 40 M characters of three bytes each in one line: its first 8 Mi are read.
      {".ppt of one text atom of 40 M euro signs",
       [] { return testing::ppt_of_one_text_atom(40'000'000, 0); }, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = c.make();
    EXPECT_TRUE(testing::passes_in_capped_child(300u << 20, 30, [&] {
      const auto document = extract_powerpoint97(bytes, "t");
      if (!document) return false;
      const bool noted = std::ranges::find(document->notes, DOCUMENT_TOO_LARGE_NOTE) !=
                         document->notes.end();
      const bool sized = c.blocks > 0 ? document->blocks.size() == c.blocks
                                      : document->blocks.size() > MAX_SEPARATE_BLOCKS;
      return sized && noted == c.noted;
    }));
  }
}

// True when `read` makes a document of `bytes` in a child that may map only 300 MiB more
// than the test holds, with at least `min_blocks` blocks, and with the builder's note
// when `noted` says so, else without it.
bool reads_in_capped_child(DocumentReader read, const Bytes& bytes, std::size_t min_blocks,
                           bool noted) {
  return testing::passes_in_capped_child(300u << 20, 30, [&] {
    const auto document = read(bytes, "t");
    return document && document->blocks.size() >= min_blocks &&
           (std::ranges::find(document->notes, DOCUMENT_TOO_LARGE_NOTE) != document->notes.end()) ==
               noted;
  });
}

// Tables of millions of rows, rows of millions of cells (empty ones too) and the other
// structures a reader gathers before its builder sees them, read in the same capped child.
// A table's rows go to the builder as they end once the table is large, empty cells cost
// nothing, and a row too wide for any document is cut with the builder's note.
TEST(ReaderBounds, TablesAndOtherGatheredStructuresStayWithinBoundedMemory) {
  struct Case {
    const char* name;
    Bytes (*make)();
    DocumentReader read;
    std::size_t min_blocks;  // the rows kept, shared blocks counted once
    bool noted;
  };
  const Case cases[] = {
      {"HTML table of 1.3 M rows", [] { return testing::html_of_table_rows(24'000'000); },
       extract_html, MAX_SEPARATE_BLOCKS, false},
      {"HTML row of 2.4 M cells", [] { return testing::html_of_row_cells(24'000'000); },
       extract_html, 1, true},
      {"DOCX table of 1.3 M empty rows", [] { return testing::docx_of_empty_rows(1'300'000); },
       extract_docx, 0, false},
      {"DOCX row of 7.3 M empty cells", [] { return testing::docx_of_empty_cells(7'300'000); },
       extract_docx, 0, false},
      {"ODT table of 740 000 rows", [] { return testing::odt_of_table_rows(740'000); }, extract_odf,
       700'000, false},
      {"ODT row of 5.1 M empty cells", [] { return testing::odt_of_empty_cells(5'100'000); },
       extract_odf, 0, false},
      {"RTF table of 2 M rows", [] { return testing::rtf_of_table_rows(32'000'000); }, extract_rtf,
       MAX_SEPARATE_BLOCKS, false},
      {"RTF row of 2.7 M cells", [] { return testing::rtf_of_row_cells(16'000'000); }, extract_rtf,
       1, true},
      {".doc row of 4 M cells", [] { return testing::word_of_row_cells(16'000'000); },
       extract_word97, 1, true},
      {".doc table of 2.6 M rows", [] { return testing::word_of_table_rows(16'000'000); },
       extract_word97, MAX_SEPARATE_BLOCKS, false},
      // 40 M characters of three bytes each in one paragraph: its first 24 MiB are read.
      {".doc of one paragraph of 40 M euro signs",
       [] { return testing::word_of_one_paragraph(80'000'000); }, extract_word97, 1, true},
      {"PPTX shape of 1.9 M paragraphs",
       [] { return testing::pptx_of_shape_paragraphs(1'900'000); }, extract_pptx,
       MAX_SEPARATE_BLOCKS, false},
      {"Markdown header row of 12 M cells",
       [] { return testing::markdown_of_wide_table(25 << 20); }, extract_markdown, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(reads_in_capped_child(c.read, c.make(), c.min_blocks, c.noted));
  }
}

}  // namespace
}  // namespace tavro
