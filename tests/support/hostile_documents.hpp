// Files that are valid, or nearly so, yet cost a careless reader gigabytes: made in code
// for the tests that read them in a child with its address space capped, and for the
// benchmark that reports their time and peak memory. Every file stays under its reader's
// size cap.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/bytes.hpp"

namespace tavro::testing {

// A message of about `size` bytes whose one multipart holds tiny parts ("--b", an empty
// line, "x").
[[nodiscard]] Bytes email_of_tiny_parts(std::size_t size);
// A message whose header holds `lines` short header lines before its subject and body.
[[nodiscard]] Bytes email_of_header_lines(std::size_t lines);
// A message whose one Subject header is folded into `words` lines of one word ("a"),
// four bytes each, or whose one To header lists `addresses` addresses (about 20 bytes
// each, a line of its own for each), before a plain body reading "Brödtext.".
[[nodiscard]] Bytes email_of_folded_subject(std::size_t words);
[[nodiscard]] Bytes email_of_addresses(std::size_t addresses);
// Messages where GMime's reading hangs on where its read buffer falls, each of whose
// attached message has a Subject folded into `words` lines, or a To line of `addresses`
// addresses, before a plain body reading "Brödtext.": behind 4 KB of lines without a
// field name, its part's "Content-Transfer-Encoding: base64" (which GMime may not see);
// behind a boundary that holds a CR; behind a boundary far inside a line of 5 KB.
[[nodiscard]] Bytes email_of_hidden_encoding(std::size_t words);
[[nodiscard]] Bytes email_of_boundary_with_cr(std::size_t addresses);
[[nodiscard]] Bytes email_of_boundary_inside_long_line(std::size_t words);
// A part whose "Content-Type: message/rfc822" stands behind 4 KB of lines without a field
// name, so that GMime may read its content as text: a line of `bytes` words with a colon,
// then "Efter raden.".
[[nodiscard]] Bytes email_of_hidden_type(std::size_t bytes);
// A multipart's Content-Type of `params` parameters before its boundary.
[[nodiscard]] Bytes email_of_boundary_after_parameters(std::size_t params);
// Attached messages GMime reads behind part headers that open or close oddly, each with
// a Subject folded into `words` lines, after a text part reading "Brödtext före.":
// behind 6 KB of message ids continued on lines that begin with `lead` (a blank or a
// tab) right after the boundary line, its part's "Content-Transfer-Encoding: base64"
// (which GMime may not see); and in a digest, under a header line without a colon, a
// part of "Content-Type: text/plain" and then "Content-Type: " `second`, the one GMime
// reads (a type it cannot read is an attached message in a digest).
[[nodiscard]] Bytes email_of_ids_before_encoding(std::size_t words, char lead);
[[nodiscard]] Bytes email_of_second_type_in_digest(std::size_t words, std::string_view second);
// A thousand multiparts nested, the innermost holding a text line of `dashes` dashes
// before "Brödtext.": each "--" far inside the line may be where GMime finds a boundary.
[[nodiscard]] Bytes email_of_dashes_in_deep_parts(std::size_t dashes);
// A message whose HTML body (UTF-8) holds a comment that fills it up to `before_end`
// bytes, then `end`: with `before_end` near MAX_HTML_BYTES, the body's bound falls
// inside `end`.
[[nodiscard]] Bytes email_of_html_body_ending(std::size_t before_end, std::string_view end);
// An XLSX whose one shared string of `string_bytes` letters fills `cells` cells of one row.
[[nodiscard]] Bytes xlsx_of_one_shared_string(std::size_t string_bytes, std::size_t cells);
// An XLSX of `rows` rows of eight numbers, its sheet part larger than 64 MiB when `rows`
// is 300 000.
[[nodiscard]] Bytes xlsx_of_number_rows(std::size_t rows);
// A DOCX, or an ODT, whose main part is `part_bytes` of paragraphs nested in each other.
[[nodiscard]] Bytes docx_of_nested_paragraphs(std::size_t part_bytes);
[[nodiscard]] Bytes odt_of_nested_paragraphs(std::size_t part_bytes);
// `size` bytes of "a", an empty line, "a", ... : one block per three bytes.
[[nodiscard]] Bytes text_of_tiny_paragraphs(std::size_t size);
// `size` carriage returns: as many empty lines.
[[nodiscard]] Bytes text_of_carriage_returns(std::size_t size);
// A .doc whose main text of about `size` bytes is one-letter paragraphs ("a", a
// paragraph mark, ...): one paragraph per four bytes.
[[nodiscard]] Bytes word_of_tiny_paragraphs(std::size_t size);
// A .ppt whose stream of about `size` bytes is empty slide containers (one per eight
// bytes), or slides holding one letter of text each (one per seventeen).
[[nodiscard]] Bytes ppt_of_empty_slides(std::size_t size);
[[nodiscard]] Bytes ppt_of_one_letter_slides(std::size_t size);
// A .ppt of about `size` bytes whose slide list holds one-letter groups (a slide persist
// atom and the text "a", 21 bytes each) before one empty slide: without a persist
// directory, or with one that places every group's id at that slide.
[[nodiscard]] Bytes ppt_of_long_slide_list(std::size_t size, bool through_directory);
// A .ppt of one empty slide and a persist directory of about `size` bytes (4 per entry).
[[nodiscard]] Bytes ppt_of_long_persist_directory(std::size_t size);
// A .ppt of one slide holding about `size` bytes of one-letter text atoms (9 bytes each);
// `doubled` puts the same atoms in the slide's slide-list group as well, half the size
// each.
[[nodiscard]] Bytes ppt_of_one_slide_of_letters(std::size_t size, bool doubled);
// A .ppt of one slide holding one 8-bit text atom of about `size` bytes 0x80 ("€", three
// bytes each in UTF-8), a line break after every `line` of them (0: none).
[[nodiscard]] Bytes ppt_of_one_text_atom(std::size_t size, std::size_t line);
// A compound file (version 4) of about `size` bytes whose directory fills it: a root and
// unused entries with names of 31 letters, 32 to a sector.
[[nodiscard]] Bytes compound_of_directory_entries(std::size_t size);
// A DOCX, or an ODT, of `count` one-letter paragraphs.
[[nodiscard]] Bytes docx_of_paragraphs(std::size_t count);
[[nodiscard]] Bytes odt_of_paragraphs(std::size_t count);

// ---- Tables and other structures a reader gathers before the builder sees them ----

// An HTML page of about `size` bytes holding one table: one-cell rows of one letter, or
// one row of one-letter cells.
[[nodiscard]] Bytes html_of_table_rows(std::size_t size);
[[nodiscard]] Bytes html_of_row_cells(std::size_t size);
// A DOCX, or an ODT, whose one table holds `count` rows of one one-letter cell, or one row
// of `count` empty cells; or a DOCX whose table holds `count` rows of four empty cells.
[[nodiscard]] Bytes docx_of_table_rows(std::size_t count);
[[nodiscard]] Bytes docx_of_empty_cells(std::size_t count);
[[nodiscard]] Bytes docx_of_empty_rows(std::size_t count);
[[nodiscard]] Bytes odt_of_table_rows(std::size_t count);
[[nodiscard]] Bytes odt_of_empty_cells(std::size_t count);
// An RTF of about `size` bytes: one table of one-cell rows, or one row of cells.
[[nodiscard]] Bytes rtf_of_table_rows(std::size_t size);
[[nodiscard]] Bytes rtf_of_row_cells(std::size_t size);
// An RTF of about `size` bytes whose style sheet names a heading style under every
// style number from 1 on.
[[nodiscard]] Bytes rtf_of_styles(std::size_t size);
// A .doc whose main text of about `size` bytes is one-letter cells, each closed by a cell
// mark: one row of them, or one-cell rows (a second mark ends each row).
[[nodiscard]] Bytes word_of_row_cells(std::size_t size);
[[nodiscard]] Bytes word_of_table_rows(std::size_t size);
// A .doc whose main text of about `size` bytes is one paragraph of "€", a character of
// two bytes in the file and three in UTF-8.
[[nodiscard]] Bytes word_of_one_paragraph(std::size_t size);
// A Markdown pipe table of about `size` bytes: a header row of one-letter cells, then a
// data row of one.
[[nodiscard]] Bytes markdown_of_wide_table(std::size_t size);
// A PPTX of one slide whose one shape holds `count` one-letter paragraphs, or whose one
// table holds `count` one-cell rows.
[[nodiscard]] Bytes pptx_of_shape_paragraphs(std::size_t count);
[[nodiscard]] Bytes pptx_of_table_rows(std::size_t count);
// A PPTX whose "ppt/presentation.xml" lists `count` slides, each through a relationship
// of its own, none of them in the archive.
[[nodiscard]] Bytes pptx_of_listed_slides(std::size_t count);
// A DOCX of one paragraph whose style part defines `count` heading styles and whose
// relationships part names `count` pictures.
[[nodiscard]] Bytes docx_of_styles_and_pictures(std::size_t count);

}  // namespace tavro::testing
