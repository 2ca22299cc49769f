/*
 * Builds spreadsheet files in memory for tests. build_xlsx writes XLSX as XML parts zipped by
 * make_zip, and inline_rows and xlsx_of_rows feed it plain rows of inline strings. build_ods zips
 * one content.xml. build_xlsb writes the binary variant as length-prefixed records, and
 * build_xls_stream lays out one stream of BIFF records. The little-endian helpers le16 and le32,
 * together with operator+ on Bytes, serve the two binary builders.
 */
#include "tests/support/sheet_builders.hpp"

#include <algorithm>

#include "tests/support/zip_writer.hpp"

namespace tavro::testing {
namespace {

// Replaces <, & and " with entities and copies every other byte unchanged, UTF-8 included: a&b
// gives a&amp;b.
std::string escape(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '<')
      out += "&lt;";
    else if (c == '&')
      out += "&amp;";
    else if (c == '"')
      out += "&quot;";
    else
      out += c;
  }
  return out;
}

// Turns a zero-based column index into letters, counting without a zero digit: 0 gives A, 25 gives
// Z, 701 gives ZZ. For 26, n = 27 yields A, then n = 1 yields the leading A, giving AA.
std::string column_name(std::size_t column) {
  std::string name;
  for (std::size_t n = column + 1; n > 0; n = (n - 1) / 26) {
    name.insert(name.begin(), static_cast<char>('A' + (n - 1) % 26));
  }
  return name;
}

std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

}  // namespace

Bytes build_xlsx(const XlsxBook& book) {
  const std::string main_ns =
      " xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"";
  const std::string rel_ns = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
  // The workbook carries the main namespace and the r: prefix that its sheet references use; a set
  // date1904 adds date1904="1".
  std::string workbook = "<workbook" + main_ns + " xmlns:r=\"" + rel_ns + "\"><workbookPr";
  if (book.date1904) workbook += " date1904=\"1\"";
  workbook += "/><sheets>";
  std::string rels = "<Relationships>";
  std::vector<ZipPart> parts;
  for (std::size_t i = 0; i < book.sheets.size(); ++i) {
    const auto& sheet = book.sheets[i];
    // Sheet i gets sheetId i + 1 and relationship rId(i + 1), so the first sheet is rId1, pointing
    // at worksheets/sheet1.xml under xl/.
    const std::string id = "rId" + std::to_string(i + 1);
    workbook += "<sheet name=\"" + escape(sheet.name) + "\" sheetId=\"" + std::to_string(i + 1) +
                "\" r:id=\"" + id + "\"";
    // An empty state leaves the attribute out.
    if (!sheet.state.empty()) workbook += " state=\"" + sheet.state + "\"";
    workbook += "/>";
    const std::string target = "worksheets/sheet" + std::to_string(i + 1) + ".xml";
    rels += "<Relationship Id=\"" + id + "\" Type=\"" + rel_ns + "/worksheet\" Target=\"" + target +
            "\"/>";
    // The caller's sheet_data goes inside <sheetData> unescaped, so it must already be XML rows.
    parts.push_back({"xl/" + target, "<worksheet" + main_ns + "><sheetData>" + sheet.sheet_data +
                                         "</sheetData></worksheet>"});
  }
  workbook += "</sheets></workbook>";
  // The content types and package relationships other readers need; ours reads neither.
  parts.insert(
      parts.begin(),
      {{"[Content_Types].xml",
        "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
        "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
        "<Default Extension=\"rels\" "
        "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
        "<Override PartName=\"/xl/workbook.xml\" "
        "ContentType=\"application/"
        "vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
        "<Override PartName=\"/xl/sharedStrings.xml\" "
        "ContentType=\"application/"
        "vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml\"/>"
        "<Override PartName=\"/xl/styles.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>"
        "</Types>"},
       {"_rels/.rels",
        "<Relationships "
        "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship "
        "Id=\"rId1\" "
        "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
        "officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>"},
       {"xl/workbook.xml", workbook},
       {"xl/_rels/workbook.xml.rels", rels}});
  if (!book.shared_strings.empty()) {
    std::string sst = "<sst" + main_ns + ">";
    rels += "<Relationship Id=\"sst\" Type=\"" + rel_ns +
            "/sharedStrings\" "
            "Target=\"sharedStrings.xml\"/>";
    // Items go inside <si> unescaped, so each one is the caller's own XML.
    for (const auto& item : book.shared_strings) sst += "<si>" + item + "</si>";
    parts.push_back({"xl/sharedStrings.xml", sst + "</sst>"});
  }
  if (!book.styles.empty()) {
    parts.push_back({"xl/styles.xml", book.styles});
    rels += "<Relationship Id=\"styles\" Type=\"" + rel_ns + "/styles\" Target=\"styles.xml\"/>";
  }
  // The four parts put in front of the sheets fix the workbook relationships at index 3. rels kept
  // growing after that insert, so it is written there only now, with its closing tag.
  parts[3].bytes = rels + "</Relationships>";
  return make_zip(parts);
}

// Row r is numbered r + 1, and each non-empty cell becomes an inline string with its reference.
// The row {"a", "", "c"} gives cells A1 and C1; the empty B1 is not written at all.
std::string inline_rows(const std::vector<std::vector<std::string>>& rows) {
  std::string xml;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    xml += "<row r=\"" + std::to_string(r + 1) + "\">";
    for (std::size_t c = 0; c < rows[r].size(); ++c) {
      if (rows[r][c].empty()) continue;
      xml += "<c r=\"" + column_name(c) + std::to_string(r + 1) + "\" t=\"inlineStr\"><is><t>" +
             escape(rows[r][c]) + "</t></is></c>";
    }
    xml += "</row>";
  }
  return xml;
}

Bytes xlsx_of_rows(
    const std::vector<std::pair<std::string, std::vector<std::vector<std::string>>>>& sheets,
    const std::vector<std::string>& hidden) {
  XlsxBook book;
  for (const auto& [name, rows] : sheets) {
    // A sheet whose name is in hidden gets the state hidden; every other sheet gets none.
    const bool is_hidden = std::find(hidden.begin(), hidden.end(), name) != hidden.end();
    book.sheets.push_back({name, inline_rows(rows), is_hidden ? "hidden" : ""});
  }
  return build_xlsx(book);
}

Bytes build_ods(const std::string& tables, const std::string& automatic_styles) {
  // The mimetype part comes first, then content.xml with the caller's styles and tables placed
  // unescaped.
  return make_zip(
      {{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"},
       {"content.xml",
        "<office:document-content "
        "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
        "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
        "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
        "xmlns:style=\"urn:oasis:names:tc:opendocument:xmlns:style:1.0\" "
        "office:version=\"1.3\"><office:automatic-styles>" +
            automatic_styles + "</office:automatic-styles><office:body><office:spreadsheet>" +
            tables + "</office:spreadsheet></office:body></office:document-content>"}});
}

// Takes a by value, so a + b builds a new buffer and leaves the caller's operands as they were.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Writes the low byte first: 0x01020304 gives 04 03 02 01.
Bytes le32(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
          static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

Bytes xlsb_record(std::uint32_t type, const Bytes& body) {
  Bytes out;
  // Type and length: seven bits a byte, the high bit saying another byte follows.
  for (std::uint32_t value : {type, static_cast<std::uint32_t>(body.size())}) {
    // The do-while writes at least one byte, so a length of 0 is the single byte 00. Since 617 = 4
    // × 128 + 105, it gives E9 04.
    do {
      std::uint8_t b = value & 0x7F;
      value >>= 7;
      if (value) b |= 0x80;
      out.push_back(b);
    } while (value);
  }
  append(out, body);
  return out;
}

Bytes xlsb_wide(const std::u16string& text) {
  // A 32-bit count of UTF-16 units, then each unit low byte first: u"ab" gives 02 00 00 00 61 00
  // 62 00.
  Bytes out = le32(static_cast<std::uint32_t>(text.size()));
  for (const char16_t unit : text) {
    out.push_back(static_cast<std::uint8_t>(unit));
    out.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  return out;
}

Bytes build_xlsb(const std::vector<XlsbSheet>& sheets, const std::vector<std::u16string>& strings,
                 bool date1904) {
  // The workbook opens with a record of type 153 carrying date1904 as a 32-bit 0 or 1; one record
  // of type 156 per sheet follows.
  Bytes workbook = xlsb_record(153, le32(date1904 ? 1 : 0));
  std::string rels = "<Relationships>";
  std::vector<ZipPart> parts;
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    // The id is rId followed by the single character u'1' + i, so sheet 0 gets rId1.
    const std::u16string id = u"rId" + std::u16string(1, static_cast<char16_t>(u'1' + i));
    // The sheet record's body holds the state, the sheet number i + 1, then the id and the name as
    // wide strings.
    Bytes body = le32(sheets[i].state);
    append(body, le32(static_cast<std::uint32_t>(i + 1)));
    append(body, xlsb_wide(id));
    // Each byte of the name widens to one UTF-16 unit, so the name is taken as single-byte text.
    std::u16string name(sheets[i].name.begin(), sheets[i].name.end());
    append(body, xlsb_wide(name));
    append(workbook, xlsb_record(156, body));
    const std::string target = "worksheets/sheet" + std::to_string(i + 1) + ".bin";
    rels += "<Relationship Id=\"rId" + std::to_string(i + 1) +
            "\" Type=\"http://x/worksheet\" Target=\"" + target + "\"/>";
    parts.push_back({"xl/" + target, text_of(sheets[i].records)});
  }
  Bytes sst;
  for (const auto& s : strings) {
    // Each string record is one zero byte followed by the wide string.
    Bytes body{0};
    append(body, xlsb_wide(s));
    append(sst, xlsb_record(19, body));
  }
  // Cell style 0 plain, 1 the built-in date format 14.
  Bytes styles = xlsb_record(617, le32(2));
  for (const std::uint16_t format : {0, 14}) {
    // Each style is 16 bytes, with the format number in byte 2 and zeros elsewhere.
    Bytes xf{0, 0, static_cast<std::uint8_t>(format), 0};
    xf.resize(16, 0);
    append(styles, xlsb_record(47, xf));
  }
  append(styles, xlsb_record(618, {}));
  // The workbook, relationships, shared strings and styles go in front of the sheets. The
  // shared-strings part is written even when there are no strings.
  parts.insert(parts.begin(), {{"xl/workbook.bin", text_of(workbook)},
                               {"xl/_rels/workbook.bin.rels", rels + "</Relationships>"},
                               {"xl/sharedStrings.bin", text_of(sst)},
                               {"xl/styles.bin", text_of(styles)}});
  return make_zip(parts);
}

}  // namespace tavro::testing

namespace tavro::testing {

Bytes le16(std::uint16_t value) {
  return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8)};
}

// Writes the type, then the length, then the body. The length is cast to 16 bits, so a body longer
// than 65535 bytes has to go through biff_continued.
Bytes biff_record(std::uint16_t type, const Bytes& body) {
  Bytes out = le16(type);
  const Bytes length = le16(static_cast<std::uint16_t>(body.size()));
  out.insert(out.end(), length.begin(), length.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The first piece goes under type and each later one under 0x003C, every piece as a record of its
// own.
Bytes biff_continued(std::uint16_t type, const std::vector<Bytes>& pieces) {
  Bytes out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    out = out + biff_record(i == 0 ? type : 0x003C, pieces[i]);
  }
  return out;
}

Bytes biff_cell(std::uint16_t row, std::uint16_t column, std::uint16_t xf) {
  Bytes out = le16(row);
  for (const auto v : {column, xf}) {
    const Bytes b = le16(v);
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

Bytes build_xls_stream(const XlsBook& book) {
  // The stream's first record and each sheet's first record: type 0x0809, the value 0x0600, then
  // zeros up to 16 bytes.
  const auto bof = [] {
    Bytes body = le16(0x0600);
    body.resize(16, 0);
    return biff_record(0x0809, body);
  };
  Bytes globals = bof();
  // An encrypted book gets a six-byte zero record of type 0x002F right after the first record.
  if (book.encrypted) globals = globals + biff_record(0x002F, Bytes(6, 0));
  globals = globals + biff_record(0x0022, le16(book.date1904 ? 1 : 0));
  // Two style records, matching build_xlsb's: format 0 and the built-in date format 14, each 20
  // bytes.
  for (const std::uint16_t format : {0, 14}) {
    Bytes xf = le16(0) + le16(format);
    xf.resize(20, 0);
    globals = globals + biff_record(0x00E0, xf);
  }
  if (!book.sst.empty()) {
    auto pieces = book.sst;
    // sst_count is written twice ahead of the first piece's bytes; the pieces after it go out as
    // given.
    pieces[0] = le32(book.sst_count) + le32(book.sst_count) + pieces[0];
    globals = globals + biff_continued(0x00FC, pieces);
  }
  // BOUNDSHEET8 records take 8 bytes plus the name; the offsets follow once the globals'
  // size is known.
  std::uint64_t size = globals.size() + 4;  // the EOF
  // Each BOUNDSHEET8 record is a 4-byte header, 8 fixed bytes and the name. Globals of 100 bytes
  // with sheets "A" and "Bc" give size 100 + 4 + 13 + 14 = 131, the first sheet's offset.
  for (const auto& sheet : book.sheets) size += 4 + 8 + sheet.name.size();
  Bytes sheets;
  for (const auto& sheet : book.sheets) {
    // This sheet's offset is the end of the globals plus the sheet streams already laid out, so
    // the second sheet starts at 131 plus the first sheet's length.
    Bytes body = le32(static_cast<std::uint32_t>(size + sheets.size()));
    body.push_back(sheet.state);
    body.push_back(0);
    // The name length is cast to one byte, so names must stay under 256 bytes.
    body.push_back(static_cast<std::uint8_t>(sheet.name.size()));
    body.push_back(0);  // compressed: the low bytes of UTF-16 units
    body.insert(body.end(), sheet.name.begin(), sheet.name.end());
    globals = globals + biff_record(0x0085, body);
    // Each sheet stream is a first record, the caller's cells and an EOF record of type 0x000A.
    sheets = sheets + bof() + sheet.cells + biff_record(0x000A, {});
  }
  // Globals, their EOF, then the sheet streams in order, which is the layout the offsets above
  // count on.
  return globals + biff_record(0x000A, {}) + sheets;
}

}  // namespace tavro::testing
