/*
 * Builds documents in many formats whose size or depth grows with a count: long lines, many rows,
 * wide rows, deep nesting, many list levels, headings, slides and shared strings. Text-based
 * formats are assembled as strings with times() and turned into bytes. DOCX, PPTX and ODF parts
 * are zipped by make_zip, and spreadsheets go through the xlsx, ods and xls builders. PowerPoint
 * 97-2003 files are assembled from the ppt record helpers and build_ppt_file.
 */
#include "tests/support/growth_documents.hpp"

#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/compound_writer.hpp"
#include "tests/support/legacy_builders.hpp"
#include "tests/support/sheet_builders.hpp"
#include "tests/support/zip_writer.hpp"

// Map: helpers; text and Markdown; HTML and e-mail; DOCX, PPTX, ODF; RTF; spreadsheets;
// PowerPoint 97-2003.

namespace tavro::testing {
namespace {

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Concatenates the parts in order; an empty list gives empty bytes.
Bytes joined(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// `unit` `count` times.
std::string times(std::string_view unit, std::size_t count) {
  std::string out;
  // Reserving the final size up front avoids repeated regrowth for large counts.
  out.reserve(unit.size() * count);
  for (std::size_t i = 0; i < count; ++i) out += unit;
  return out;
}

constexpr std::string_view DOCX_START = "<?xml version=\"1.0\"?><w:document xmlns:w=\"w\"><w:body>";
constexpr std::string_view DOCX_END = "</w:body></w:document>";

// The zip holds the single part word/document.xml, with the body wrapped in a minimal document and
// body element.
Bytes docx_of(const std::string& body) {
  return make_zip({{"word/document.xml", std::string(DOCX_START) + body + std::string(DOCX_END)}});
}

std::string docx_cell(std::string_view text) {
  return "<w:tc><w:p><w:r><w:t>" + std::string(text) + "</w:t></w:r></w:p></w:tc>";
}

constexpr std::string_view ODF_NAMESPACES =
    "xmlns:office=\"o\" xmlns:text=\"t\" xmlns:table=\"b\" xmlns:draw=\"d\" "
    "xmlns:presentation=\"p\"";

// Lists the mimetype part before content.xml. The body sits inside office:body and an element
// named by kind, for example office:text for odt_of.
Bytes odf_of(std::string_view mimetype, std::string_view kind, const std::string& body) {
  return make_zip({{"mimetype", std::string(mimetype)},
                   {"content.xml", "<office:document-content " + std::string(ODF_NAMESPACES) +
                                       "><office:body><office:" + std::string(kind) + ">" + body +
                                       "</office:" + std::string(kind) +
                                       "></office:body></office:document-content>"}});
}

Bytes odt_of(const std::string& body) {
  return odf_of("application/vnd.oasis.opendocument.text", "text", body);
}

std::string odt_cell(std::string_view text) {
  return "<table:table-cell><text:p>" + std::string(text) + "</text:p></table:table-cell>";
}

}  // namespace

// ---- Text and Markdown ----

Bytes text_of_one_line(std::size_t words) { return bytes_of(times("ab ", words) + "\n"); }

// The header cell holds header_bytes letters h, or as many spaces when letters is false, and each
// row adds a one-cell row. For example, (3, 2, true) gives |hhh|, then |-|, then |a| twice.
Bytes markdown_of_header_cell_and_rows(std::size_t header_bytes, std::size_t rows, bool letters) {
  return bytes_of("|" + std::string(header_bytes, letters ? 'h' : ' ') + "|\n|-|\n" +
                  times("|a|\n", rows));
}

// A fixed two-column header followed by rows copies of the same data row.
Bytes markdown_of_table_rows(std::size_t rows) {
  return bytes_of("|Namn|Ort|\n|-|-|\n" + times("|Eva|Lund|\n", rows));
}

Bytes markdown_of_nested_list(std::size_t depth) {
  std::string text;
  for (std::size_t level = 0; level < depth; ++level) {
    // Level k is indented 2k spaces, so depth 3 gives items at 0, 2 and 4 spaces.
    text += std::string(2 * level, ' ') + "- punkt\n";
  }
  return bytes_of(text);
}

Bytes markdown_of_headings(std::size_t headings) {
  std::string text;
  for (std::size_t i = 0; i < headings; ++i) {
    // The number of hashes cycles from 1 to 6, so the seventh heading starts over at one hash.
    text += std::string(i % 6 + 1, '#') + " Rubrik\nrad\n";
  }
  return bytes_of(text);
}

// ---- HTML and e-mail ----

Bytes html_of_rows_without_end_tags(std::size_t rows) {
  // No tr or td is ever closed, so only a following tag can end the open row or cell. With rows 2,
  // two rows of two cells follow the header row.
  return bytes_of("<html><body><table><tr><th>Stad<th>Län" + times("<tr><td>a<td>b", rows) +
                  "</table></body></html>");
}

// Opens depth copies of tag and closes none of them before </body>.
Bytes html_of_nested(std::size_t depth, const char* tag) {
  return bytes_of("<html><body>" + times("<" + std::string(tag) + ">", depth) +
                  "ord</body></html>");
}

Bytes html_of_header_cell_and_rows(std::size_t header_bytes, std::size_t rows) {
  return bytes_of("<html><body><table><tr><th>" + std::string(header_bytes, 'h') + "</th></tr>" +
                  times("<tr><td>a</td></tr>", rows) + "</table></body></html>");
}

Bytes html_of_nested_tables(std::size_t depth) {
  // Each table opens inside the previous table's cell, and all of them close in reverse order at
  // the end.
  return bytes_of("<html><body>" + times("<table><tr><td>a", depth) +
                  times("</td></tr></table>", depth) + "</body></html>");
}

Bytes email_of_html_table(std::size_t rows) {
  // The headers end with CRLF and a blank line; the HTML body puts each row on its own CRLF-ended
  // line.
  return bytes_of(
      "From: a@example.com\r\nSubject: tabell\r\nMIME-Version: 1.0\r\n"
      "Content-Type: text/html; charset=utf-8\r\n\r\n<html><body><table>" +
      times("<tr><td>a</td></tr>\r\n", rows) + "</table></body></html>\r\n");
}

Bytes email_of_paragraphs(std::size_t paragraphs) {
  // A plain body whose paragraphs are separated by blank lines.
  return bytes_of("From: a@example.com\r\nSubject: stycken\r\n\r\n" +
                  times("ord\r\n\r\n", paragraphs));
}

// ---- DOCX, PPTX, ODF ----

Bytes docx_of_grid_before(std::size_t columns, std::size_t rows) {
  // Each later row skips columns - 1 grid columns before its one cell, so the cell lands in the
  // last column. With columns 4, each row gets gridBefore 3.
  const std::string skip = "<w:tr><w:trPr><w:gridBefore w:val=\"" + std::to_string(columns - 1) +
                           "\"/></w:trPr>" + docx_cell("a") + "</w:tr>";
  // The first row holds columns header cells h, which sets the grid the later rows skip across.
  return docx_of("<w:tbl><w:tr>" + times(docx_cell("h"), columns) + "</w:tr>" + times(skip, rows) +
                 "</w:tbl>");
}

Bytes docx_of_header_cell_and_rows(std::size_t header_bytes, std::size_t rows) {
  return docx_of("<w:tbl><w:tr>" + docx_cell(std::string(header_bytes, 'h')) + docx_cell("b") +
                 "</w:tr>" + times("<w:tr>" + docx_cell("a") + docx_cell("c") + "</w:tr>", rows) +
                 "</w:tbl>");
}

Bytes docx_of_nested_tables(std::size_t depth) {
  // Each table's cell opens the next table before closing. After depth closings, a paragraph b
  // follows outside all of them.
  return docx_of(times("<w:tbl><w:tr><w:tc><w:p><w:r><w:t>a</w:t></w:r></w:p>", depth) +
                 times("</w:tc></w:tr></w:tbl>", depth) + "<w:p><w:r><w:t>b</w:t></w:r></w:p>");
}

Bytes docx_of_list_paragraphs(std::size_t count) {
  std::string body;
  for (std::size_t i = 0; i < count; ++i) {
    // The list level cycles from 0 to 8 under numbering 1, so the tenth paragraph is back at level
    // 0.
    body += "<w:p><w:pPr><w:numPr><w:ilvl w:val=\"" + std::to_string(i % 9) +
            "\"/><w:numId w:val=\"1\"/></w:numPr></w:pPr><w:r><w:t>punkt</w:t></w:r></w:p>";
  }
  return docx_of(body);
}

Bytes pptx_of_slides(std::size_t slides) {
  std::string list = "<p:presentation xmlns:p=\"p\" xmlns:r=\"r\"><p:sldIdLst>";
  std::string rels = "<Relationships>";
  std::vector<ZipPart> parts;
  // Slide i is listed in presentation.xml as r<i>, whose relationship targets slides/slide<i>.xml;
  // the slide's own rels file points at notes<i>.xml.
  for (std::size_t i = 1; i <= slides; ++i) {
    const std::string n = std::to_string(i);
    list += "<p:sldId r:id=\"r" + n + "\"/>";
    rels += "<Relationship Id=\"r" + n + "\" Target=\"slides/slide" + n + ".xml\"/>";
    // Each slide holds a title placeholder with Bild and a second text shape with rad.
    parts.push_back(
        {"ppt/slides/slide" + n + ".xml",
         "<p:sld xmlns:p=\"p\" xmlns:a=\"a\"><p:cSld><p:spTree>"
         "<p:sp><p:nvSpPr><p:nvPr><p:ph type=\"title\"/></p:nvPr></p:nvSpPr><p:txBody><a:p><a:r>"
         "<a:t>Bild</a:t></a:r></a:p></p:txBody></p:sp>"
         "<p:sp><p:txBody><a:p><a:r><a:t>rad</a:t></a:r></a:p></p:txBody></p:sp>"
         "</p:spTree></p:cSld></p:sld>"});
    parts.push_back({"ppt/slides/_rels/slide" + n + ".xml.rels",
                     "<Relationships><Relationship Id=\"n\" Type=\"x/notesSlide\" "
                     "Target=\"../notesSlides/notes" +
                         n + ".xml\"/></Relationships>"});
    parts.push_back({"ppt/notesSlides/notes" + n + ".xml",
                     "<p:notes xmlns:p=\"p\" xmlns:a=\"a\"><p:cSld><p:spTree><p:sp><p:nvSpPr>"
                     "<p:nvPr><p:ph type=\"body\"/></p:nvPr></p:nvSpPr><p:txBody><a:p><a:r>"
                     "<a:t>not</a:t></a:r></a:p></p:txBody></p:sp></p:spTree></p:cSld></p:notes>"});
  }
  // The list and its relationships are closed and added after the loop, once they name every
  // slide.
  parts.push_back({"ppt/presentation.xml", list + "</p:sldIdLst></p:presentation>"});
  parts.push_back({"ppt/_rels/presentation.xml.rels", rels + "</Relationships>"});
  return make_zip(parts);
}

Bytes odt_of_nested_lists(std::size_t depth) {
  // Each list item opens the next list, and all of them close at the end.
  return odt_of(times("<text:list><text:list-item><text:p>a</text:p>", depth) +
                times("</text:list-item></text:list>", depth));
}

Bytes odt_of_nested_tables(std::size_t depth) {
  // Each table cell opens the next table, and all of them close at the end.
  return odt_of(times("<table:table><table:table-row><table:table-cell><text:p>a</text:p>", depth) +
                times("</table:table-cell></table:table-row></table:table>", depth));
}

Bytes odt_of_header_cell_and_rows(std::size_t header_bytes, std::size_t rows) {
  return odt_of(
      "<table:table><table:table-row>" + odt_cell(std::string(header_bytes, 'h')) + odt_cell("b") +
      "</table:table-row>" +
      times("<table:table-row>" + odt_cell("a") + odt_cell("c") + "</table:table-row>", rows) +
      "</table:table>");
}

// Each page holds a title frame and one more text frame.
Bytes odp_of_pages(std::size_t pages) {
  return odf_of("application/vnd.oasis.opendocument.presentation", "presentation",
                times("<draw:page draw:name=\"s\"><draw:frame presentation:class=\"title\">"
                      "<draw:text-box><text:p>Titel</text:p></draw:text-box></draw:frame>"
                      "<draw:frame><draw:text-box><text:p>rad</text:p></draw:text-box>"
                      "</draw:frame></draw:page>",
                      pages));
}

// ---- RTF ----

Bytes rtf_of_nested_groups(std::size_t depth) {
  // Braces nest depth deep around one word; depth 2 gives {\rtf1 {{ord}}\par}.
  return bytes_of("{\\rtf1 " + times("{", depth) + "ord" + times("}", depth) + "\\par}");
}

Bytes rtf_of_paragraphs(std::size_t paragraphs) {
  return bytes_of("{\\rtf1 " + times("ord\\par ", paragraphs) + "}");
}

Bytes rtf_of_header_cell_and_rows(std::size_t header_bytes, std::size_t rows) {
  // The header row declares two cell edges. The later rows open with \trowd and \intbl and declare
  // no edges of their own, and the paragraph after \pard follows the table.
  return bytes_of("{\\rtf1 \\trowd\\cellx1000\\cellx2000\\intbl " + std::string(header_bytes, 'h') +
                  "\\cell b\\cell\\row " + times("\\trowd\\intbl a\\cell c\\cell\\row ", rows) +
                  "\\pard slut\\par}");
}

// ---- Spreadsheets ----

Bytes xlsx_of_empty_shared_strings(std::size_t count) {
  // The builder wraps each item in <si>..</si>: the empty items go between two of them.
  return build_xlsx({.sheets = {{"Blad1", "<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>"}},
                     .shared_strings = {"</si>" + times("<si/>", count) + "<si>"}});
}

Bytes xlsx_of_shared_string_rows(std::size_t count) {
  std::vector<std::string> strings;
  std::string rows;
  strings.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    strings.push_back("<t>s" + n + "</t>");
    // Row i + 1 holds one shared-string cell pointing at item i, whose text is s<i>. With count 3,
    // rows 1 to 3 point at s0, s1 and s2.
    rows += "<row r=\"" + std::to_string(i + 1) + "\"><c t=\"s\"><v>" + n + "</v></c></row>";
  }
  return build_xlsx({.sheets = {{"Blad1", rows}}, .shared_strings = strings});
}

Bytes xlsx_of_wide_row(std::size_t columns) {
  // Row 1 holds columns numeric cells, and row 2 holds a single cell.
  return build_xlsx({.sheets = {{"Blad1", "<row r=\"1\">" + times("<c><v>7</v></c>", columns) +
                                              "</row><row r=\"2\"><c><v>8</v></c></row>"}}});
}

Bytes xlsx_of_cell_formats(std::size_t count) {
  const std::string styles =
      "<styleSheet><numFmts><numFmt numFmtId=\"164\" formatCode=\"yyyy-mm-dd\"/></numFmts>"
      "<cellXfs>" +
      times("<xf numFmtId=\"164\"/>", count) + "</cellXfs></styleSheet>";
  // Every one of the count cell formats uses format 164, declared as yyyy-mm-dd. The first cell
  // points at style 1, and the second cell has no style.
  return build_xlsx({.sheets = {{"Blad1",
                                 "<row r=\"1\"><c s=\"1\"><v>45000</v></c>"
                                 "<c><v>2</v></c></row>"}},
                     .styles = styles});
}

namespace {

// "A", ..., "Z", "AA", ...: the letters of column `index`, from 0.
std::string column_letters(std::size_t index) {
  std::string letters;
  // Bijective base 26. For index 27, n = 28 gives B, then n = 27 / 26 = 1 gives A, so the result
  // is AB; index 25 gives Z and index 26 gives AA.
  for (std::size_t n = index + 1; n > 0; n = (n - 1) / 26) {
    letters.insert(letters.begin(), static_cast<char>('A' + (n - 1) % 26));
  }
  return letters;
}

}  // namespace

Bytes xlsx_of_header_and_far_cells(std::size_t columns) {
  std::string rows = "<row r=\"1\">" + times("<c><v>1</v></c>", columns) + "</row>";
  const std::string last = column_letters(columns - 1);
  // Rows 2 to columns + 1 each hold one cell in the last column; with columns 3, these are C2, C3
  // and C4.
  for (std::size_t r = 2; r <= columns + 1; ++r) {
    const std::string n = std::to_string(r);
    rows += "<row r=\"" + n + "\"><c r=\"" + last + n + "\"><v>2</v></c></row>";
  }
  return build_xlsx({.sheets = {{"Blad1", rows}}});
}

namespace {

Bytes number_cell(std::uint16_t row, std::uint16_t column, double value) {
  Bytes body = biff_cell(row, column, 0);
  Bytes number(8);
  // The double's 8 bytes go in exactly as this machine stores them, after the row and column cell
  // header.
  std::memcpy(number.data(), &value, 8);
  return biff_record(0x0203, body + number);
}

Bytes xls_file(const XlsBook& book) {
  // The compound file holds the single stream /Workbook.
  return write_compound_file({{"/Workbook", build_xls_stream(book)}});
}

}  // namespace

Bytes xls_of_number_rows(std::size_t rows) {
  Bytes cells;
  for (std::size_t r = 0; r < rows; ++r) {
    const auto row = static_cast<std::uint16_t>(r);
    // Each row r holds 1.5 in column 0 and r in column 1.
    cells =
        std::move(cells) + number_cell(row, 0, 1.5) + number_cell(row, 1, static_cast<double>(r));
  }
  return xls_file({.sheets = {{"Blad1", 0, cells}}});
}

Bytes xls_of_shared_strings(std::size_t count) {
  // One SST body per CONTINUE of at most 8 224 bytes, as a BIFF8 record holds no more.
  std::vector<Bytes> sst{Bytes{}};
  Bytes cells;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string text = "s" + std::to_string(i);
    // Each item is a 16-bit length, the flag byte and the characters, so s0 takes 5 bytes.
    Bytes item = le16(static_cast<std::uint16_t>(text.size()));
    item.push_back(0);  // 8-bit characters
    item.insert(item.end(), text.begin(), text.end());
    // A new body starts when the item would take the current one past 8 000 bytes, so no item is
    // split across two bodies.
    if (sst.back().size() + item.size() > 8'000) sst.emplace_back();
    sst.back() = std::move(sst.back()) + item;
    // The row is i modulo 65 536 and the column is i / 65 536, so index 70 000 lands in row 4 464
    // of column 1.
    const auto row = static_cast<std::uint16_t>(i % 65'536);
    cells = std::move(cells) +
            biff_record(0x00FD, biff_cell(row, static_cast<std::uint16_t>(i / 65'536), 0) +
                                    le32(static_cast<std::uint32_t>(i)));
  }
  // sst_count carries the total number of strings, while the items themselves are spread over the
  // bodies.
  return xls_file({.sheets = {{"Blad1", 0, cells}},
                   .sst = sst,
                   .sst_count = static_cast<std::uint32_t>(count)});
}

Bytes ods_of_rows(std::size_t rows) {
  // Each row holds a float cell of 1 and a string cell a.
  return build_ods("<table:table table:name=\"Blad1\">" +
                   times("<table:table-row><table:table-cell office:value-type=\"float\" "
                         "office:value=\"1\"/><table:table-cell office:value-type=\"string\">"
                         "<text:p>a</text:p></table:table-cell></table:table-row>",
                         rows) +
                   "</table:table>");
}

Bytes ods_of_wide_row(std::size_t columns) {
  // Row 1 holds columns float cells, and row 2 holds one cell.
  return build_ods(
      "<table:table table:name=\"Blad1\"><table:table-row>" +
      times("<table:table-cell office:value-type=\"float\" office:value=\"1\"/>", columns) +
      "</table:table-row><table:table-row><table:table-cell "
      "office:value-type=\"float\" office:value=\"2\"/></table:table-row>"
      "</table:table>");
}

// ---- PowerPoint 97-2003 ----

namespace {

Bytes persist_atom(std::uint32_t persist_id) {
  // The persist id fills the first 4 bytes, and the rest of the 20-byte body is zeros.
  Bytes atom = ppt_u32(persist_id);
  atom.resize(20, 0);
  return ppt_atom(PPT_SLIDE_PERSIST, atom);
}

// A text as PowerPoint stores it in the slide list or a shape: header, characters, style
// runs.
Bytes stored_text(std::uint32_t type, const std::u16string& text) {
  return joined({ppt_text_header(type), ppt_text_chars(text), ppt_atom(0x0FA1, Bytes(10, 0))});
}

// The document container holding `groups` as its slide list, the slides after it, and
// a persist directory naming slide k (from 0) as id k + 1.
Bytes presentation(const Bytes& groups, const std::vector<Bytes>& slides) {
  Bytes list = ppt_atom(PPT_SLIDE_LIST, groups, 0);
  list[0] = static_cast<std::uint8_t>(list[0] | 0x0F);
  // The container holds a 40-byte zeroed atom and then the slide list, and the slides are appended
  // after it in the same stream.
  Bytes stream = ppt_container(PPT_DOCUMENT, {ppt_atom(0x03E9, Bytes(40, 0)), list});
  // The first directory word holds 1 in its low bits and the slide count from bit 20 up.
  Bytes directory = ppt_u32(1 | (static_cast<std::uint32_t>(slides.size()) << 20));
  for (const auto& slide : slides) {
    // Each offset is the stream size before the slide is appended, which is where the slide
    // starts. After a 100-byte document container, slides of 50 and 60 bytes get offsets 100 and
    // 150.
    directory = std::move(directory) + ppt_u32(static_cast<std::uint32_t>(stream.size()));
    stream.insert(stream.end(), slide.begin(), slide.end());
  }
  // The directory atom comes after every slide.
  return build_ppt_file(stream + ppt_atom(PPT_PERSIST_DIRECTORY, directory));
}

}  // namespace

Bytes ppt_as_saved(std::size_t slides) {
  // The four body lines are separated by \r.
  const std::u16string body =
      u"Hyran höjs i april med tre procent\rElpriset sjunker under våren\r"
      u"Två nya kollegor börjar i maj\rNästa möte hålls i Växjö";
  Bytes groups;
  std::vector<Bytes> containers;
  for (std::size_t s = 0; s < slides; ++s) {
    // The last letter cycles A to Z, so s = 26 is back at A.
    const std::u16string title =
        u"Bild om budgeten " + std::u16string(1, static_cast<char16_t>(u'A' + s % 26));
    // For each slide, the slide list holds its persist atom with id s + 1, then its title and body
    // texts. The slide itself stores the same texts again in placeholder shapes, along with a
    // third shape holding a footer text.
    groups = std::move(groups) + persist_atom(static_cast<std::uint32_t>(s + 1)) +
             stored_text(0, title) + stored_text(1, body);
    containers.push_back(
        ppt_drawn_slide({ppt_placeholder_shape(13, {stored_text(0, title)}),
                         ppt_placeholder_shape(14, {stored_text(1, body)}),
                         ppt_placeholder_shape(7, {stored_text(4, u"Sidfot AB")})}));
  }
  return presentation(groups, containers);
}

Bytes ppt_of_doubled_atoms(std::size_t atoms) {
  Bytes group = persist_atom(1);
  std::vector<Bytes> own;
  // Each line goes both into the one slide-list group and into a shape of the one slide, so every
  // text is stored twice.
  for (std::size_t i = 0; i < atoms; ++i) {
    const std::string text = "rad " + std::to_string(i);
    // Widens each character of the ASCII text into one char16_t.
    const std::u16string wide(text.begin(), text.end());
    group = std::move(group) + stored_text(1, wide);
    own.push_back(ppt_placeholder_shape(14, {stored_text(1, wide)}));
  }
  return presentation(group, {ppt_drawn_slide(own)});
}

}  // namespace tavro::testing
