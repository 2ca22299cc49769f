#include "tests/support/sheet_builders.hpp"

#include <algorithm>

#include "tests/support/zip_writer.hpp"

namespace tavro::testing {
namespace {

std::string escape(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '<') out += "&lt;";
    else if (c == '&') out += "&amp;";
    else if (c == '"') out += "&quot;";
    else out += c;
  }
  return out;
}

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

Bytes build_xlsx(const XlsxSpec& spec) {
  std::string workbook = "<workbook xmlns:r=\"r\"><workbookPr";
  if (spec.date1904) workbook += " date1904=\"1\"";
  workbook += "/><sheets>";
  std::string rels = "<Relationships>";
  std::vector<ZipPart> parts;
  for (std::size_t i = 0; i < spec.sheets.size(); ++i) {
    const auto& sheet = spec.sheets[i];
    const std::string id = "rId" + std::to_string(i + 1);
    workbook += "<sheet name=\"" + escape(sheet.name) + "\" sheetId=\"" + std::to_string(i + 1) +
                "\" r:id=\"" + id + "\"";
    if (!sheet.state.empty()) workbook += " state=\"" + sheet.state + "\"";
    workbook += "/>";
    const std::string target = "worksheets/sheet" + std::to_string(i + 1) + ".xml";
    rels += "<Relationship Id=\"" + id + "\" Type=\"http://x/worksheet\" Target=\"" + target + "\"/>";
    parts.push_back({"xl/" + target, "<worksheet><sheetData>" + sheet.sheet_data +
                                         "</sheetData></worksheet>"});
  }
  workbook += "</sheets></workbook>";
  rels += "</Relationships>";
  parts.insert(parts.begin(), {{"xl/workbook.xml", workbook}, {"xl/_rels/workbook.xml.rels", rels}});
  if (!spec.shared_strings.empty()) {
    std::string sst = "<sst>";
    for (const auto& item : spec.shared_strings) sst += "<si>" + item + "</si>";
    parts.push_back({"xl/sharedStrings.xml", sst + "</sst>"});
  }
  if (!spec.styles.empty()) parts.push_back({"xl/styles.xml", spec.styles});
  return make_zip(parts);
}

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
  XlsxSpec spec;
  for (const auto& [name, rows] : sheets) {
    const bool is_hidden = std::find(hidden.begin(), hidden.end(), name) != hidden.end();
    spec.sheets.push_back({name, inline_rows(rows), is_hidden ? "hidden" : ""});
  }
  return build_xlsx(spec);
}

Bytes build_ods(const std::string& tables, const std::string& automatic_styles) {
  return make_zip(
      {{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"},
       {"content.xml",
        "<office:document-content xmlns:office=\"o\" xmlns:table=\"t\" xmlns:text=\"x\" "
        "xmlns:style=\"s\"><office:automatic-styles>" +
            automatic_styles +
            "</office:automatic-styles><office:body><office:spreadsheet>" + tables +
            "</office:spreadsheet></office:body></office:document-content>"}});
}

Bytes le32(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
          static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

Bytes xlsb_record(std::uint32_t type, const Bytes& body) {
  Bytes out;
  do {
    std::uint8_t b = type & 0x7F;
    type >>= 7;
    if (type) b |= 0x80;
    out.push_back(b);
  } while (type);
  auto length = static_cast<std::uint32_t>(body.size());
  do {
    std::uint8_t b = length & 0x7F;
    length >>= 7;
    if (length) b |= 0x80;
    out.push_back(b);
  } while (length);
  append(out, body);
  return out;
}

Bytes xlsb_wide(const std::u16string& text) {
  Bytes out = le32(static_cast<std::uint32_t>(text.size()));
  for (const char16_t unit : text) {
    out.push_back(static_cast<std::uint8_t>(unit));
    out.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  return out;
}

Bytes build_xlsb(const std::vector<XlsbSheet>& sheets, const std::vector<std::u16string>& strings,
                 bool date1904) {
  Bytes workbook = xlsb_record(153, le32(date1904 ? 1 : 0));
  std::string rels = "<Relationships>";
  std::vector<ZipPart> parts;
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    const std::u16string id = u"rId" + std::u16string(1, static_cast<char16_t>(u'1' + i));
    Bytes body = le32(sheets[i].state);
    append(body, le32(static_cast<std::uint32_t>(i + 1)));
    append(body, xlsb_wide(id));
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
    Bytes body{0};
    append(body, xlsb_wide(s));
    append(sst, xlsb_record(19, body));
  }
  // Cell style 0 plain, 1 the built-in date format 14.
  Bytes styles = xlsb_record(617, le32(2));
  for (const std::uint16_t format : {0, 14}) {
    Bytes xf{0, 0, static_cast<std::uint8_t>(format), 0};
    xf.resize(16, 0);
    append(styles, xlsb_record(47, xf));
  }
  append(styles, xlsb_record(618, {}));
  parts.insert(parts.begin(), {{"xl/workbook.bin", text_of(workbook)},
                               {"xl/_rels/workbook.bin.rels", rels + "</Relationships>"},
                               {"xl/sharedStrings.bin", text_of(sst)},
                               {"xl/styles.bin", text_of(styles)}});
  return make_zip(parts);
}

}  // namespace tavro::testing
