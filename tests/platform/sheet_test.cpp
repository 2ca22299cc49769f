// The workbook reader's own pieces: collecting sparse cells (order, bounds, repeats, the
// row limit) and recognising date formats.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/sheet/detail/cells.hpp"
#include "platform/sheet/detail/number_format.hpp"
#include "platform/sheet/workbook.hpp"
#include "tests/support/sheet_builders.hpp"

namespace tavro::platform {
namespace {

using detail::DateKind;
using detail::SheetCells;

// "row+count:col+count=value ..." for the number and text cells of a range.
std::string shape(const SheetRange& range) {
  std::string out;
  for (const auto& row : range.rows) {
    out += std::to_string(row.row) + "+" + std::to_string(row.count) + ":";
    for (const auto& cell : row.cells) {
      out += std::to_string(cell.column) + "+" + std::to_string(cell.count) + "=";
      if (const auto* d = std::get_if<double>(&cell.value)) out += std::to_string(int(*d));
      if (const auto* s = std::get_if<std::string>(&cell.value)) out += *s;
      out += ",";
    }
    out += " ";
  }
  return out;
}

TEST(SheetCells, OutOfOrderCellsAreSortedAndTheLastAtAPositionWins) {
  WorkbookLimits limits;
  SheetCells cells(limits);
  EXPECT_TRUE(cells.add(5, 2, 1.0));
  EXPECT_TRUE(cells.add(5, 0, 2.0));
  EXPECT_TRUE(cells.add(1, 0, 3.0));
  EXPECT_TRUE(cells.add(5, 2, 4.0));
  EXPECT_TRUE(cells.add(SHEET_MAX_ROWS, 0, 5.0));     // beyond the sheet: dropped
  EXPECT_TRUE(cells.add(0, SHEET_MAX_COLUMNS, 6.0));  // likewise
  EXPECT_TRUE(cells.add(0, 0, std::monostate{}));     // empty: not stored
  EXPECT_EQ(shape(std::move(cells).finish()), "1+1:0+1=3, 5+1:0+1=2,2+1=4, ");
}

TEST(SheetCells, RepeatsAreClampedToTheSheetAndNeverExpanded) {
  WorkbookLimits limits;
  SheetCells cells(limits);
  EXPECT_TRUE(cells.add_rows(0, 2, {{0, 1, std::string("a")}, {16'380, 100, std::string("b")}}));
  EXPECT_TRUE(cells.add_rows(2, 5'000'000, {{0, 1'024, CellValue{}}}));  // empty: nothing
  EXPECT_TRUE(cells.add_rows(1'048'570, 100, {{3, 1, std::string("c")}}));
  EXPECT_EQ(shape(std::move(cells).finish()), "0+2:0+1=a,16380+4=b, 1048570+6:3+1=c, ");
}

TEST(SheetCells, ReadingStopsOneCountedRowPastTheLimit) {
  WorkbookLimits limits;
  limits.max_rows = 3;
  limits.counts = [](const CellValue& value) { return !std::holds_alternative<CellError>(value); };
  SheetCells cells(limits);
  EXPECT_TRUE(cells.add(0, 0, CellError{}));  // not counted
  EXPECT_TRUE(cells.add(1, 0, 1.0));
  EXPECT_TRUE(cells.add(1, 1, 1.0));
  EXPECT_TRUE(cells.add(2, 0, 2.0));
  // Two of its ten repeats reach the fourth counted row, one past the limit.
  EXPECT_FALSE(cells.add_rows(3, 10, {{0, 1, std::string("r")}}));
  EXPECT_FALSE(cells.add(20, 0, 9.0));
  EXPECT_TRUE(cells.stopped());
  const auto range = std::move(cells).finish();
  ASSERT_EQ(range.rows.size(), 4u);
  EXPECT_EQ(range.rows[3].count, 2u);
}

// Every cell weighs CELL_WEIGHT and its text, repeats counted: the sheet stops at the
// cell, the repeat or the column that passes the budget, and says it was cut short.
TEST(SheetCells, CellsStopOncePastTheirByteBudget) {
  WorkbookLimits limits;
  limits.max_cell_bytes = 10 * (CELL_WEIGHT + 4);
  const std::string text = "abcd";
  {
    SheetCells cells(limits);
    for (std::uint32_t column = 0; column < 10; ++column) EXPECT_TRUE(cells.add(0, column, text));
    EXPECT_FALSE(cells.add(1, 0, text));
    EXPECT_FALSE(cells.add(2, 0, text));
    const auto range = std::move(cells).finish();
    EXPECT_TRUE(range.cut_short);
    EXPECT_EQ(range.rows.size(), 2u);
  }
  {
    SheetCells cells(limits);
    EXPECT_FALSE(cells.add_rows(0, 1'000, {{0, 3, text}}));
    EXPECT_EQ(shape(std::move(cells).finish()), "0+4:0+3=abcd, ");
  }
  {
    SheetCells cells(limits);
    EXPECT_FALSE(
        cells.add_rows(0, 5, {{0, 1, 1.0}, {1, SHEET_MAX_COLUMNS - 1, text}, {9, 1, 2.0}}));
    const auto range = std::move(cells).finish();
    EXPECT_EQ(shape(range), "0+1:0+1=1,1+10=abcd, ");
    EXPECT_TRUE(range.cut_short);
  }
  SheetCells within(limits);
  EXPECT_TRUE(within.add_rows(0, 2, {{0, 5, text}}));
  EXPECT_FALSE(std::move(within).finish().cut_short);
}

TEST(NumberFormats, DateCodesAndBuiltInIds) {
  struct Case {
    const char* code;
    DateKind kind;
  };
  const Case cases[] = {
      {"yyyy-mm-dd", DateKind::PointInTime},
      {"h:mm AM/PM", DateKind::PointInTime},
      {"[h]:mm:ss", DateKind::Duration},
      {"[mm]:ss", DateKind::Duration},
      {"0.00", DateKind::None},
      {"General", DateKind::None},
      {"#,##0 \"dagar\"", DateKind::None},
      {"0\\d", DateKind::None},
      {"_d0*y", DateKind::None},
      {"[Red][$-41D]0", DateKind::None},
      {"[$-41D]d/m", DateKind::PointInTime},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(detail::date_kind_of_code(c.code), c.kind);
  }
  detail::NumberFormats formats;
  formats.add(14, "0.00");  // a workbook may give a built-in id a code of its own
  EXPECT_EQ(formats.date_kind(14), DateKind::None);
  EXPECT_EQ(formats.date_kind(22), DateKind::PointInTime);
  EXPECT_EQ(formats.date_kind(46), DateKind::Duration);
  EXPECT_EQ(formats.date_kind(23), DateKind::None);
  EXPECT_EQ(formats.date_kind(59), DateKind::None);
}

// A sheet's part is streamed under the package's budget of decompressed bytes, not the
// limit of one part: a sheet read to the end past the budget fails with the package's
// text, one that stops at its row limit first is read.
TEST(OpenWorkbook, AStreamedSheetPartStopsAtThePackageBudget) {
  std::string rows;
  for (int i = 1; i <= 400; ++i) {
    rows += "<row r=\"" + std::to_string(i) + "\"><c r=\"A" + std::to_string(i) +
            "\"><v>1</v></c>" + std::string(5000, ' ') + "</row>";
  }
  const auto bytes = testing::build_xlsx({{{"Stor", rows}}});
  WorkbookLimits limits;
  limits.max_part_bytes = 1 << 20;
  limits.max_package_bytes = 1 << 20;
  auto workbook = open_workbook(bytes, limits);
  ASSERT_TRUE(workbook);
  EXPECT_EQ(workbook->range("Stor").error(),
            "delen xl/worksheets/sheet1.xml är orimligt stor (misstänkt arkivbomb)");
  limits.max_rows = 100;
  auto limited = open_workbook(bytes, limits);
  ASSERT_TRUE(limited);
  const auto range = limited->range("Stor");
  ASSERT_TRUE(range) << range.error();
  EXPECT_EQ(range->rows.size(), 101u);
}

TEST(OpenWorkbook, BytesOfNoWorkbookFormatDoNotOpen) {
  const std::vector<std::uint8_t> bytes(100, 0);
  const auto workbook = open_workbook(bytes, WorkbookLimits{});
  ASSERT_FALSE(workbook);
  EXPECT_EQ(workbook.error(), CANNOT_DETECT_FORMAT);
}

}  // namespace
}  // namespace tavro::platform
