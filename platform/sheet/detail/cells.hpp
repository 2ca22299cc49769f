// Collecting one sheet's cells as the formats meet them: sparse, bounded by the largest
// sheet, equal repeated neighbours kept as runs, and a stop once the caller's row limit
// is passed in row order or the cells outweigh the caller's byte budget. Cells met out of order are
// sorted at the end, a later cell at the same position replacing an earlier one.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/sheet/workbook.hpp"

namespace tavro::platform::detail {

class SheetCells {
 public:
  explicit SheetCells(const WorkbookLimits& limits) : limits_(limits) {}

  // One cell; empty values and positions beyond the sheet are dropped. False once the
  // row limit is passed: the reader may stop.
  bool add(std::uint32_t row, std::uint32_t column, CellValue value);

  // `row_count` equal rows from `row` on, each holding `cells` (column order, not
  // overlapping, counts not yet clamped). Rows must come in order. False once the row
  // limit is passed.
  bool add_rows(std::uint32_t row, std::uint64_t row_count, std::vector<CellRun> cells);

  [[nodiscard]] bool stopped() const { return stopped_; }

  // The range, sorted.
  [[nodiscard]] SheetRange finish() &&;

 private:
  void count_row(std::uint32_t row, std::uint64_t rows);
  // Takes `bytes` from the budget; false (and the sheet stopped) when it runs out.
  bool spend(std::uint64_t bytes);

  const WorkbookLimits& limits_;
  std::uint64_t cell_bytes_ = 0;
  bool cut_short_ = false;
  std::vector<RowRun> rows_;
  bool ordered_ = true;
  bool stopped_ = false;
  std::uint64_t counted_rows_ = 0;
  std::int64_t last_counted_row_ = -1;
};

}  // namespace tavro::platform::detail
