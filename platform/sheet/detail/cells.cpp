/*
 * Collects a sheet's cells as row and column runs under the byte budget and row limit in limits_,
 * then puts them in order in finish, which consumes the object. add and add_rows append to rows_
 * and clear ordered_ when data arrives out of order. While ordered_ stays set, count_row counts
 * rows holding cells that limits_.counts accepts, and sets stopped_ past max_rows. spend charges
 * CELL_WEIGHT plus the text length per cell; running out sets cut_short_ and stopped_, after which
 * both adds return false.
 */
#include "platform/sheet/detail/cells.hpp"

#include <algorithm>

namespace tavro::platform::detail {
namespace {

// For example, a 5-byte string weighs CELL_WEIGHT + 5; any other value weighs CELL_WEIGHT.
std::uint64_t weight(const CellValue& value) {
  std::uint64_t text = 0;
  if (const auto* s = std::get_if<std::string>(&value)) text = s->size();
  if (const auto* d = std::get_if<CellDateTimeIso>(&value)) text = d->text.size();
  if (const auto* d = std::get_if<CellDurationIso>(&value)) text = d->text.size();
  return CELL_WEIGHT + text;
}

}  // namespace

bool SheetCells::spend(std::uint64_t bytes) {
  // Comparing with what is left keeps the sum from overflowing; a failed spend fills the budget,
  // so any later nonzero spend fails too.
  if (bytes <= limits_.max_cell_bytes - cell_bytes_) {
    cell_bytes_ += bytes;
    return true;
  }
  cell_bytes_ = limits_.max_cell_bytes;
  cut_short_ = stopped_ = true;
  return false;
}

bool SheetCells::add(std::uint32_t row, std::uint32_t column, CellValue value) {
  if (stopped_) return false;
  if (std::holds_alternative<std::monostate>(value) || row >= SHEET_MAX_ROWS ||
      column >= SHEET_MAX_COLUMNS) {
    return true;
  }
  const bool counted = limits_.counts(value);
  // The cell that runs out the budget is still kept: the caller sees the limit reached.
  (void)spend(weight(value));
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
  // A run at or before the last run's row clears ordered_, which also stops row counting.
  if (!rows_.empty() && row <= rows_.back().row) ordered_ = false;
  if (counted && ordered_) {
    // Only as many repeats as it takes to pass the limit by one row.
    const std::uint64_t room = std::uint64_t{limits_.max_rows} + 1 - counted_rows_;
    row_count = std::min(row_count, room);
  }
  // Within the byte budget: as many repeats, or in a row heavier than what is left as
  // many of its cells, as it takes to pass the budget by one.
  std::uint64_t row_weight = 0;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const std::uint64_t one = weight(cells[i].value);
    const std::uint64_t left = limits_.max_cell_bytes - cell_bytes_ - row_weight;
    // For example, 100 bytes left and a cell of weight 30 repeated 10 times keep 100/30 + 1 = 4
    // copies, drop the row's later cells and keep a single row.
    if (one * cells[i].count > left) {
      cells[i].count = static_cast<std::uint32_t>(left / one + 1);
      cells.resize(i + 1);
      row_count = 1;
    }
    row_weight += one * cells[i].count;
  }
  const std::uint64_t left = limits_.max_cell_bytes - cell_bytes_;
  if (row_weight > left) {
    row_count = 1;
  } else if (row_count > left / row_weight) {
    row_count = left / row_weight + 1;
  }
  (void)spend(row_weight * row_count);
  rows_.push_back(RowRun{row, static_cast<std::uint32_t>(row_count), std::move(cells)});
  if (counted) count_row(row, row_count);
  return !stopped_;
}

// Rows at or before the last counted one are skipped, so a row written twice counts once; row 5
// with 3 repeats sets last_counted_row_ to 7.
void SheetCells::count_row(std::uint32_t row, std::uint64_t rows) {
  if (!ordered_ || static_cast<std::int64_t>(row) <= last_counted_row_) return;
  counted_rows_ += rows;
  last_counted_row_ = static_cast<std::int64_t>(row + rows - 1);
  if (counted_rows_ > limits_.max_rows) stopped_ = true;
}

SheetRange SheetCells::finish() && {
  if (!ordered_) {
    // stable_sort keeps write order within a row, which the merge relies on so that the last write
    // at a position wins.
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
  return SheetRange{std::move(rows_), cut_short_};
}

}  // namespace tavro::platform::detail
