// Spreadsheets (xls, xlsx, ods, and xlsb under any of those names): every visible sheet
// becomes a section under its name, each non-empty row one block whose locator gives
// the row's number in the sheet. Rows under a header row (the first row with two or more
// non-empty cells) read "Namn: Eva; Ålder: 41" as table rows; rows above it, or in a
// sheet without one, read "a | b" as paragraphs. A header row that would leave one of
// its labels unseen (no row follows it, or no row below has a value in that label's
// column) is also a block of its own, "Namn | Ålder | Ort", where it stands. Only cell
// values are read.
//
// The workbook is opened by platform/sheet, whatever the media type said. Rows are made
// lazily from the sheet's sparse cells, with the same result as walking every cell of
// the sheet's range: a sheet stops at its 20 001st non-empty row and the workbook at
// 4 000 000 characters of text, each with a note.
//
// Threads: pure functions; one call reads one file from memory on the caller's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/extract/document.hpp"
#include "platform/sheet/workbook.hpp"

namespace tavro {

inline constexpr std::size_t MAX_WORKBOOK_SHEETS = 100;
inline constexpr std::uint32_t MAX_SHEET_ROWS = 20'000;
inline constexpr std::size_t MAX_WORKBOOK_CHARS = 4'000'000;
// What one sheet's cells may weigh in the workbook reader (platform/sheet), far above
// what MAX_WORKBOOK_CHARS lets through: a text shared by thousands of cells, or
// repeated across a row, stops the sheet instead of being copied into each cell.
inline constexpr std::uint64_t MAX_SHEET_CELL_BYTES = 16u << 20;

// One non-empty row: its number as a spreadsheet program shows it (from 1) and its
// non-empty cell texts with their columns (from 0), in column order.
struct SheetRow {
  std::uint32_t number = 0;
  std::vector<std::pair<std::uint32_t, std::string>> cells;
  bool operator==(const SheetRow&) const = default;
};

// The document, or Unreadable: "kalkylbladet kan inte läsas (skadat eller
// lösenordsskyddat): Cannot detect file format" when no format opens, "arbetsboken
// innehåller orimligt många blad" over 100 sheets (hidden ones counted), and "filen kunde
// inte läsas (oväntat fel i läsaren)" for anything escaping the reading. The title is
// always `fallback_title`.
[[nodiscard]] ExtractResult extract_spreadsheet(ByteSpan bytes, std::string_view fallback_title);

// The same without the boundary: may throw what allocation throws.
[[nodiscard]] ExtractResult read_workbook(ByteSpan bytes, std::string_view fallback_title);

// The non-empty rows of `range` in row order, each to `on_row` until it returns false. A
// row is non-empty when one of its cells gives a non-empty `cell_text`.
void row_cell_texts(const platform::SheetRange& range,
                    const std::function<bool(SheetRow&&)>& on_row);

// One cell's text: whole numbers below 10^15 as digits, other numbers in their shortest
// exact decimal form without exponent and with a decimal comma ("2,5"), "inf", "-inf",
// "NaN"; "ja" and "nej"; dates as "2023-03-15 12:00" (the time left out at midnight);
// texts with white space normalised; errors and empty cells as the empty text.
[[nodiscard]] std::string cell_text(const platform::CellValue& value);

// The labelled pieces of a data row: "Header: value" under a non-empty header cell of
// the same column, else the value alone. The caller joins them with "; ".
[[nodiscard]] std::vector<std::string> label_cells(const SheetRow& row, const SheetRow& header);

// The shortest decimal digits that read back as `value`, written out without exponent,
// with '.' as decimal point; "NaN", "inf", "-inf" for the others.
[[nodiscard]] std::string shortest_decimal(double value);

}  // namespace tavro
