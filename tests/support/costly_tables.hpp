// Tables that are small files yet cost a reader that walks something wide once per row
// (the rows held so far, the header's cells, the header's text) the rows times that
// width: made in code for the tests that read them in a capped child, and for timing by
// hand. Every file stays far under its reader's size cap.
#pragma once

#include <cstddef>

#include "core/bytes.hpp"

namespace tavro::testing {

// A .doc of `tables` tables, each of `rows` one-cell rows ("a", a cell mark, a second
// mark ending the row) with no row properties, so rows are found by their marks alone;
// a paragraph "p" after each table.
[[nodiscard]] Bytes word_of_tables_by_marks(std::size_t tables, std::size_t rows);

// A Markdown pipe table whose header row is one cell of `header_bytes` copies of
// `filler`, then a separator row when `separated`, then `rows` rows "|a|".
[[nodiscard]] Bytes markdown_of_wide_header_cell(std::size_t header_bytes, char filler,
                                                 bool separated, std::size_t rows);

// A DOCX table whose header row holds `columns` cells "h", then `rows` rows that skip
// to the last column (gridBefore) and hold one cell "v" there.
[[nodiscard]] Bytes docx_of_rows_skipping_columns(std::size_t columns, std::size_t rows);

// An HTML table written without its optional end tags: a header row "Stad", "Län",
// then `rows` rows "Stad{i}", "Län{i}" (i from 1).
[[nodiscard]] Bytes html_of_table_without_end_tags(std::size_t rows);

// An HTML paragraph of `count` ampersands and no semicolon.
[[nodiscard]] Bytes html_of_ampersands(std::size_t count);

}  // namespace tavro::testing
