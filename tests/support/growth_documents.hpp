// Files that grow along one structure a reader walks (rows, cells, nesting, lists, the
// text a header cell labels every row with, slides, ...) while the rest stays small: the
// growth benchmark reads each at n and 4n to see whether the cost grows with n or faster,
// and the tests read small ones of the shapes whose walks once grew faster. Where one
// walk costs two dimensions times each other, the file grows both together, so a
// quadratic walk shows however the file is counted. The files of
// hostile_documents.hpp serve the same benchmark where their size can be chosen.
#pragma once

#include <cstddef>

#include "core/bytes.hpp"

namespace tavro::testing {

// ---- Text and Markdown ----

// One line of `words` two-letter words.
[[nodiscard]] Bytes text_of_one_line(std::size_t words);
// A pipe table whose header row is one cell of `header_bytes` spaces (or letters), then
// `rows` rows "|a|".
[[nodiscard]] Bytes markdown_of_header_cell_and_rows(std::size_t header_bytes, std::size_t rows,
                                                     bool letters);
// A pipe table of two columns and `rows` rows.
[[nodiscard]] Bytes markdown_of_table_rows(std::size_t rows);
// A list `depth` levels deep, one item at each level.
[[nodiscard]] Bytes markdown_of_nested_list(std::size_t depth);
// `headings` headings of rising levels one to six, over and over, each with a line below.
[[nodiscard]] Bytes markdown_of_headings(std::size_t headings);

// ---- HTML and e-mail ----

// A table of `rows` rows of two cells written without their optional end tags
// ("<tr><td>a<td>b").
[[nodiscard]] Bytes html_of_rows_without_end_tags(std::size_t rows);
// `depth` elements of `tag` nested in each other, never closed, around one word.
[[nodiscard]] Bytes html_of_nested(std::size_t depth, const char* tag);
// A table whose header row is one cell of `header_bytes` letters, then `rows` rows.
[[nodiscard]] Bytes html_of_header_cell_and_rows(std::size_t header_bytes, std::size_t rows);
// Tables nested `depth` deep, each cell holding the next table.
[[nodiscard]] Bytes html_of_nested_tables(std::size_t depth);
// A message whose only body is an HTML part of one table of `rows` one-cell rows.
[[nodiscard]] Bytes email_of_html_table(std::size_t rows);
// A message whose plain body holds `paragraphs` one-word paragraphs.
[[nodiscard]] Bytes email_of_paragraphs(std::size_t paragraphs);

// ---- DOCX, PPTX, ODF ----

// A header row of `columns` cells, then `rows` rows that skip to the header's last
// column with gridBefore and hold one cell there.
[[nodiscard]] Bytes docx_of_grid_before(std::size_t columns, std::size_t rows);
// A table whose header is one cell of `header_bytes` letters beside one of "b", then
// `rows` rows of two cells.
[[nodiscard]] Bytes docx_of_header_cell_and_rows(std::size_t header_bytes, std::size_t rows);
// Tables nested `depth` deep, one cell each.
[[nodiscard]] Bytes docx_of_nested_tables(std::size_t depth);
// `count` list paragraphs, numbered and nested to levels 0 to 8 in turn.
[[nodiscard]] Bytes docx_of_list_paragraphs(std::size_t count);
// A presentation of `slides` slides in the archive, each listed with a title, a line
// and speaker notes.
[[nodiscard]] Bytes pptx_of_slides(std::size_t slides);
// Lists nested `depth` deep in an ODT, or tables nested `depth` deep.
[[nodiscard]] Bytes odt_of_nested_lists(std::size_t depth);
[[nodiscard]] Bytes odt_of_nested_tables(std::size_t depth);
// An ODT table whose header is one cell of `header_bytes` letters, then `rows` rows.
[[nodiscard]] Bytes odt_of_header_cell_and_rows(std::size_t header_bytes, std::size_t rows);
// A presentation of `pages` pages, each with a title frame and a line of text.
[[nodiscard]] Bytes odp_of_pages(std::size_t pages);

// ---- RTF ----

// `depth` groups opened inside each other around one word, or `paragraphs` paragraphs.
[[nodiscard]] Bytes rtf_of_nested_groups(std::size_t depth);
[[nodiscard]] Bytes rtf_of_paragraphs(std::size_t paragraphs);
// A table whose header is one cell of `header_bytes` letters, then `rows` rows.
[[nodiscard]] Bytes rtf_of_header_cell_and_rows(std::size_t header_bytes, std::size_t rows);

// ---- Spreadsheets ----

// An XLSX whose shared-string part holds `count` empty items ("<si/>") and one cell.
[[nodiscard]] Bytes xlsx_of_empty_shared_strings(std::size_t count);
// An XLSX of `count` distinct shared strings, each in a cell of its own row.
[[nodiscard]] Bytes xlsx_of_shared_string_rows(std::size_t count);
// An XLSX of one row of `columns` number cells, or whose styles hold `count` cell
// formats.
[[nodiscard]] Bytes xlsx_of_wide_row(std::size_t columns);
[[nodiscard]] Bytes xlsx_of_cell_formats(std::size_t count);
// An XLSX whose header row holds `columns` cells, then `columns` rows of one cell each
// under the header's last column (at most 16 384).
[[nodiscard]] Bytes xlsx_of_header_and_far_cells(std::size_t columns);
// An XLS of `rows` rows of two numbers, or of `count` shared strings each in a row.
[[nodiscard]] Bytes xls_of_number_rows(std::size_t rows);
[[nodiscard]] Bytes xls_of_shared_strings(std::size_t count);
// An ODS of `rows` rows of two cells, or one row of `columns` cells.
[[nodiscard]] Bytes ods_of_rows(std::size_t rows);
[[nodiscard]] Bytes ods_of_wide_row(std::size_t columns);

// ---- PowerPoint 97-2003 ----

// A presentation as PowerPoint saves it: a document container whose slide list holds
// each slide's title and four body lines, the slide containers whose drawings repeat
// those texts in their placeholders beside a footer of their own, and a persist
// directory naming every slide.
[[nodiscard]] Bytes ppt_as_saved(std::size_t slides);
// One slide of `atoms` distinct one-line text atoms, each also in its slide-list group.
[[nodiscard]] Bytes ppt_of_doubled_atoms(std::size_t atoms);

}  // namespace tavro::testing
