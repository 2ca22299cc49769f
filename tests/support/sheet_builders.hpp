// Workbooks made in code for the spreadsheet tests and benchmark: XLSX from sheets of
// raw sheetData XML, ODS from a spreadsheet body, and XLSB from its records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/bytes.hpp"

namespace tavro::testing {

struct XlsxSheet {
  std::string name;
  std::string sheet_data;  // the inside of <sheetData>
  std::string state{};     // "", "hidden" or "veryHidden"
};

struct XlsxBook {
  std::vector<XlsxSheet> sheets;
  std::vector<std::string> shared_strings{};  // each the inside of one <si>
  std::string styles{};                       // the whole styles part; none when empty
  bool date1904 = false;
};

[[nodiscard]] Bytes build_xlsx(const XlsxBook& book);

// sheetData rows of inline strings from row 1 on; empty texts leave the cell out.
[[nodiscard]] std::string inline_rows(const std::vector<std::vector<std::string>>& rows);

// Sheets from rows of texts, visible unless named in `hidden`.
[[nodiscard]] Bytes xlsx_of_rows(
    const std::vector<std::pair<std::string, std::vector<std::vector<std::string>>>>& sheets,
    const std::vector<std::string>& hidden = {});

// An ODS whose content.xml holds `automatic_styles` and the spreadsheet body `tables`.
[[nodiscard]] Bytes build_ods(const std::string& tables, const std::string& automatic_styles = "");

// ---- XLSB ----
[[nodiscard]] Bytes xlsb_record(std::uint32_t type, const Bytes& body);
[[nodiscard]] Bytes xlsb_wide(const std::u16string& text);
[[nodiscard]] Bytes le32(std::uint32_t value);
[[nodiscard]] Bytes operator+(Bytes a, const Bytes& b);

struct XlsbSheet {
  std::string name;
  std::uint32_t state = 0;  // 0 visible, 1 hidden, 2 very hidden
  Bytes records;            // the sheet part's records
};
// The package with xl/workbook.bin (date1904 in its BrtWbProp), its relationships, a
// shared-string part of `strings` and a styles part whose cell style 1 is a date.
[[nodiscard]] Bytes build_xlsb(const std::vector<XlsbSheet>& sheets,
                               const std::vector<std::u16string>& strings, bool date1904 = false);

}  // namespace tavro::testing

namespace tavro::testing {

// ---- XLS (BIFF8) ----
[[nodiscard]] Bytes biff_record(std::uint16_t type, const Bytes& body);
[[nodiscard]] Bytes le16(std::uint16_t value);
// A record whose body is split: `pieces[0]` is its own body, each further piece the body of
// one CONTINUE after it (a piece that goes on with a text's characters starts with its
// own flag byte).
[[nodiscard]] Bytes biff_continued(std::uint16_t type, const std::vector<Bytes>& pieces);
// rw, col, ixfe: the start of every cell record.
[[nodiscard]] Bytes biff_cell(std::uint16_t row, std::uint16_t column, std::uint16_t xf);

struct XlsSheet {
  std::string name;
  std::uint8_t state = 0;  // 0 visible, 1 hidden, 2 very hidden
  Bytes cells;             // the sheet's cell records
};

struct XlsBook {
  std::vector<XlsSheet> sheets;
  // The SST's body after its two counts, then each CONTINUE's body; none when empty.
  std::vector<Bytes> sst{};
  std::uint32_t sst_count = 0;  // the counts the SST declares (our reader ignores them)
  bool date1904 = false;
  bool encrypted = false;  // a FILEPASS record in the globals
};

// The "Workbook" stream: globals (BOF, FILEPASS, DATEMODE, XF 0 plain and XF 1 the
// built-in date format 14, SST and CONTINUE, BOUNDSHEET8s, EOF), then each sheet's BOF,
// cells and EOF.
[[nodiscard]] Bytes build_xls_stream(const XlsBook& book);

}  // namespace tavro::testing
