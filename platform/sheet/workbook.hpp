// Our own workbook reader: opens a spreadsheet held in memory whatever its extension
// says, lists its sheets with their visibility and kind, and hands over each sheet's
// non-empty cells with their values decoded (numbers, texts, booleans, dates by their
// number format, errors).
//
// Formats are tried in this order: XLS (a compound file with a BIFF8 "Workbook" stream,
// or a BIFF8 "Book" stream when there is no "Workbook"), XLSX, XLSB, ODS; the first that
// opens wins, and when none does the failure is "Cannot detect file format". An XLS file
// of BIFF5 or older and an encrypted one do not open.
//
// Cells are kept sparse: only non-empty cells are stored, equal neighbours that a file
// repeats (ODS) stay one run, positions beyond the largest sheet (1 048 576 rows, 16 384
// columns) are dropped and repeat counts clamped to it; no size or count a file declares
// sizes an allocation. ZIP-based formats are read under the caller's package limits.
//
// Threads: a Workbook belongs to one thread. It borrows the bytes it was opened over:
// they must outlive it. Everything returned belongs to the caller.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavro::platform {

inline constexpr std::uint32_t SHEET_MAX_ROWS = 1'048'576;
inline constexpr std::uint32_t SHEET_MAX_COLUMNS = 16'384;
inline constexpr std::string_view CANNOT_DETECT_FORMAT = "Cannot detect file format";

enum class SheetVisibility : std::uint8_t { Visible, Hidden, VeryHidden };
enum class SheetKind : std::uint8_t { Worksheet, DialogSheet, MacroSheet, ChartSheet, Module };

struct SheetInfo {
  std::string name;
  SheetVisibility visibility = SheetVisibility::Visible;
  SheetKind kind = SheetKind::Worksheet;
  bool operator==(const SheetInfo&) const = default;
};

// A serial day number and how to read it.
struct CellDateTime {
  double serial = 0;
  bool is_1904 = false;
  bool duration = false;  // a [h]:mm style elapsed time rather than a point in time
  bool operator==(const CellDateTime&) const = default;
};
struct CellDateTimeIso {
  std::string text;  // "2023-03-15T12:00:00"
  bool operator==(const CellDateTimeIso&) const = default;
};
struct CellDurationIso {
  std::string text;  // "PT12H30M00S"
  bool operator==(const CellDurationIso&) const = default;
};
struct CellError {
  bool operator==(const CellError&) const = default;
};

// monostate is the empty cell, which a range never holds.
using CellValue = std::variant<std::monostate, std::int64_t, double, std::string, bool,
                               CellDateTime, CellDateTimeIso, CellDurationIso, CellError>;

// `count` equal cells from `column` on.
struct CellRun {
  std::uint32_t column = 0;
  std::uint32_t count = 1;
  CellValue value;
  bool operator==(const CellRun&) const = default;
};

// `count` equal rows from `row` on (counted from 0), their cells in column order, not
// overlapping.
struct RowRun {
  std::uint32_t row = 0;
  std::uint32_t count = 1;
  std::vector<CellRun> cells;
  bool operator==(const RowRun&) const = default;
};

// A sheet's non-empty cells, rows in row order and not overlapping.
struct SheetRange {
  std::vector<RowRun> rows;
  // The sheet stopped at the limit of its cells' bytes (WorkbookLimits::max_cell_bytes).
  bool cut_short = false;
  [[nodiscard]] bool empty() const { return rows.empty(); }
};

struct WorkbookLimits {
  // ZIP packages (XLSX, XLSB, ODS): more entries than this, or a workbook-level part
  // over a limit, and the format does not open; a sheet part over a limit fails that
  // sheet's range.
  std::uint64_t max_entries = 20'000;
  std::uint64_t max_part_bytes = 67'108'864;
  std::uint64_t max_package_bytes = 268'435'456;
  // A sheet may stop being read once more than `max_rows` rows holding a cell that
  // `counts` accepts have been met in row order (the first row past the limit is still
  // delivered, so the caller can tell the limit was reached). Rows a file gives out of
  // order are all read.
  std::uint32_t max_rows = UINT32_MAX;
  std::function<bool(const CellValue&)> counts = [](const CellValue&) { return true; };
  // A sheet also stops once its cells, each weighing CELL_WEIGHT bytes plus its text
  // and counted as often as it repeats, weigh more than this (the range is then
  // `cut_short`): a text shared by thousands of cells would otherwise be copied into
  // each, and repeats fill rows the caller will spell out.
  std::uint64_t max_cell_bytes = UINT64_MAX;
};

inline constexpr std::uint64_t CELL_WEIGHT = 16;

namespace detail {
class WorkbookBackend;
}

class Workbook {
 public:
  explicit Workbook(std::unique_ptr<detail::WorkbookBackend> backend);
  Workbook(Workbook&&) noexcept;
  Workbook& operator=(Workbook&&) noexcept;
  ~Workbook();

  // "XLSX", "XLSB", "ODS" or "XLS".
  [[nodiscard]] std::string_view format() const;
  // Every sheet in workbook order, hidden ones included.
  [[nodiscard]] const std::vector<SheetInfo>& sheets() const;
  [[nodiscard]] bool uses_1904() const;
  // The cells of the first sheet of this name, or a one-line Swedish failure text (the
  // sheet's part is missing, damaged or over a package limit). A chart sheet or a
  // module gives an empty range.
  [[nodiscard]] std::expected<SheetRange, std::string> range(std::string_view sheet_name);

 private:
  std::unique_ptr<detail::WorkbookBackend> backend_;
};

// The workbook in `bytes`, the formats tried in the order above; CANNOT_DETECT_FORMAT
// when none opens. Throws only what allocation throws.
[[nodiscard]] std::expected<Workbook, std::string> open_workbook(
    std::span<const std::uint8_t> bytes, const WorkbookLimits& limits);

}  // namespace tavro::platform
