/*
 * Builds test inputs for several readers (.doc, Markdown, DOCX, HTML) in which a short file makes
 * a reader repeat wide work once per row. Each builder writes its text in a loop and packs it the
 * way its reader expects: the .doc through build_word_file, the DOCX as a one-entry zip, Markdown
 * and HTML as raw bytes.
 */
#include "tests/support/costly_tables.hpp"

#include <string>

#include "tests/support/legacy_builders.hpp"
#include "tests/support/zip_writer.hpp"

namespace tavro::testing {
namespace {

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

}  // namespace

// Each row adds three code units and each table two more, so 2 tables of 3 rows give 22 units.
Bytes word_of_tables_by_marks(std::size_t tables, std::size_t rows) {
  std::u16string text;
  text.reserve(tables * (3 * rows + 2));
  for (std::size_t t = 0; t < tables; ++t) {
    for (std::size_t r = 0; r < rows; ++r) text += u"a\x07\x07";
    text += u"p\r";
  }
  return build_word_file(text);
}

// With 10 header bytes, no separator and 2 rows the text is "|" + 10 fillers + "|\n|a|\n|a|\n".
Bytes markdown_of_wide_header_cell(std::size_t header_bytes, char filler, bool separated,
                                   std::size_t rows) {
  std::string text = "|";
  text.reserve(header_bytes + 4 * rows + 16);
  text.append(header_bytes, filler);
  text += "|\n";
  if (separated) text += "|-|\n";
  for (std::size_t r = 0; r < rows; ++r) text += "|a|\n";
  return bytes_of(text);
}

Bytes docx_of_rows_skipping_columns(std::size_t columns, std::size_t rows) {
  const std::string cell = "<w:tc><w:p><w:r><w:t>h</w:t></w:r></w:p></w:tc>";
  // gridBefore of columns-1 puts each row's one cell under the header's last column: 5 columns
  // give gridBefore 4.
  const std::string row = "<w:tr><w:trPr><w:gridBefore w:val=\"" + std::to_string(columns - 1) +
                          "\"/></w:trPr><w:tc><w:p><w:r><w:t>v</w:t></w:r></w:p></w:tc></w:tr>";
  std::string xml = "<?xml version=\"1.0\"?><w:document xmlns:w=\"w\"><w:body><w:tbl><w:tr>";
  xml.reserve(xml.size() + columns * cell.size() + rows * row.size() + 64);
  for (std::size_t c = 0; c < columns; ++c) xml += cell;
  xml += "</w:tr>";
  for (std::size_t r = 0; r < rows; ++r) xml += row;
  xml += "</w:tbl></w:body></w:document>";
  return make_zip({{"word/document.xml", xml}});
}

Bytes html_of_table_without_end_tags(std::size_t rows) {
  std::string html = "<html><body><table><tr><th>Stad<th>Län";
  // Rows are numbered from 1, and no row or cell is closed, so the reader must infer each end.
  for (std::size_t r = 1; r <= rows; ++r) {
    const std::string n = std::to_string(r);
    html += "\n<tr><td>Stad" + n + "<td>Län" + n;
  }
  html += "</table></body></html>";
  return bytes_of(html);
}

Bytes html_of_ampersands(std::size_t count) {
  return bytes_of("<p>" + std::string(count, '&') + "</p>");
}

}  // namespace tavro::testing
