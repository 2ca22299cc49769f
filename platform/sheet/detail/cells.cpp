#include "platform/sheet/detail/cells.hpp"

#include <algorithm>

namespace tavro::platform::detail {

bool SheetCells::add(std::uint32_t row, std::uint32_t column, CellValue value) {
  if (stopped_) return false;
  if (std::holds_alternative<std::monostate>(value) || row >= SHEET_MAX_ROWS ||
      column >= SHEET_MAX_COLUMNS) {
    return true;
  }
  const bool counted = limits_.counts(value);
  if (!rows_.empty() && rows_.back().row == row && rows_.back().count == 1) {
    auto& cells = rows_.back().cells;
    if (!cells.empty() && column <= cells.back().column) ordered_ = false;
    cells.push_back(CellRun{column, 1, std::move(value)});
  } else {
    if (!rows_.empty() && row < rows_.back().row) ordered_ = false;
    rows_.push_back(RowRun{row, 1, {CellRun{column, 1, std::move(value)}}});
  }
  if (counted) count_row(row, 1);
  return !stopped_;
}

bool SheetCells::add_rows(std::uint32_t row, std::uint64_t row_count, std::vector<CellRun> cells) {
  if (stopped_) return false;
  if (row >= SHEET_MAX_ROWS || row_count == 0) return true;
  row_count = std::min<std::uint64_t>(row_count, SHEET_MAX_ROWS - row);
  std::erase_if(cells, [](const CellRun& cell) {
    return cell.column >= SHEET_MAX_COLUMNS || cell.count == 0 ||
           std::holds_alternative<std::monostate>(cell.value);
  });
  if (cells.empty()) return true;
  bool counted = false;
  for (auto& cell : cells) {
    cell.count = std::min(cell.count, SHEET_MAX_COLUMNS - cell.column);
    counted = counted || limits_.counts(cell.value);
  }
  if (!rows_.empty() && row <= rows_.back().row) ordered_ = false;
  if (counted && ordered_) {
    // Only as many repeats as it takes to pass the limit by one row.
    const std::uint64_t room = std::uint64_t{limits_.max_rows} + 1 - counted_rows_;
    row_count = std::min(row_count, room);
  }
  rows_.push_back(RowRun{row, static_cast<std::uint32_t>(row_count), std::move(cells)});
  if (counted) count_row(row, row_count);
  return !stopped_;
}

void SheetCells::count_row(std::uint32_t row, std::uint64_t rows) {
  if (!ordered_ || static_cast<std::int64_t>(row) <= last_counted_row_) return;
  counted_rows_ += rows;
  last_counted_row_ = static_cast<std::int64_t>(row + rows - 1);
  if (counted_rows_ > limits_.max_rows) stopped_ = true;
}

SheetRange SheetCells::finish() && {
  if (!ordered_) {
    std::stable_sort(rows_.begin(), rows_.end(),
                     [](const RowRun& a, const RowRun& b) { return a.row < b.row; });
    std::vector<RowRun> merged;
    for (auto& run : rows_) {
      if (!merged.empty() && merged.back().row == run.row) {
        auto& cells = merged.back().cells;
        cells.insert(cells.end(), std::make_move_iterator(run.cells.begin()),
                     std::make_move_iterator(run.cells.end()));
      } else {
        merged.push_back(std::move(run));
      }
    }
    for (auto& run : merged) {
      auto& cells = run.cells;
      std::stable_sort(cells.begin(), cells.end(),
                       [](const CellRun& a, const CellRun& b) { return a.column < b.column; });
      // The last cell written at a position is the one that counts.
      std::vector<CellRun> kept;
      for (auto& cell : cells) {
        if (!kept.empty() && kept.back().column == cell.column) {
          kept.back() = std::move(cell);
        } else {
          kept.push_back(std::move(cell));
        }
      }
      cells = std::move(kept);
    }
    rows_ = std::move(merged);
  }
  return SheetRange{std::move(rows_)};
}

}  // namespace tavro::platform::detail
