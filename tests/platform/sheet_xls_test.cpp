// The XLS back-end over "Workbook" streams built in code: the shared strings and cell
// texts split across CONTINUE records in both widths, every cell record, sheet states, DATEMODE and
// FILEPASS.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "platform/sheet/detail/backend.hpp"
#include "tests/support/sheet_builders.hpp"

namespace tavro::platform {
namespace {

using testing::biff_cell;
using testing::biff_record;
using testing::le16;
using testing::le32;
using testing::operator+;

Bytes text8(const std::string& latin1) { return Bytes(latin1.begin(), latin1.end()); }
Bytes text16(const std::u16string& text) {
  Bytes out;
  for (const char16_t c : text) out = out + le16(c);
  return out;
}
Bytes number(double value) {
  Bytes out(8);
  std::memcpy(out.data(), &value, 8);
  return out;
}

// One value as text, for comparing ranges at a glance.
std::string show(const CellValue& value) {
  if (const auto* d = std::get_if<double>(&value)) return std::to_string(*d);
  if (const auto* s = std::get_if<std::string>(&value)) return "'" + *s + "'";
  if (const auto* b = std::get_if<bool>(&value)) return *b ? "true" : "false";
  if (const auto* t = std::get_if<CellDateTime>(&value)) {
    return "date " + std::to_string(t->serial) + (t->is_1904 ? " 1904" : "");
  }
  if (std::holds_alternative<CellError>(value)) return "error";
  return "?";
}

std::vector<std::string> cells_of(detail::WorkbookBackend& workbook, std::size_t sheet) {
  std::vector<std::string> out;
  const auto range = workbook.range(sheet);
  EXPECT_TRUE(range) << range.error();
  if (!range) return out;
  for (const auto& row : range->rows) {
    for (const auto& cell : row.cells) {
      out.push_back(std::to_string(row.row) + "," + std::to_string(cell.column) + " " +
                    show(cell.value));
    }
  }
  return out;
}

TEST(XlsWorkbook, SharedStringsAcrossContinueAndEveryCellRecord) {
  testing::XlsBook book;
  book.sst = {
      // "Namn" compressed; "Ålder" starts compressed and goes on wide in the CONTINUE.
      le16(4) + Bytes{0} + text8("Namn") + le16(5) + Bytes{0} + text8("\xC5l"),
      // A rich wide string starts in this CONTINUE and goes on compressed in the next;
      // its two formatting runs follow there.
      Bytes{1} + text16(u"der") + le16(4) + Bytes{0x09} + le16(2) + text16(u"\u0141o"),
      Bytes{0} + text8("dz") + Bytes(8, 0xAA),
  };
  const Bytes cells =
      biff_record(0x00FD, biff_cell(0, 0, 0) + le32(0)) +   // LABELSST Namn
      biff_record(0x00FD, biff_cell(0, 1, 0) + le32(1)) +   // LABELSST Ålder
      biff_record(0x00FD, biff_cell(0, 2, 0) + le32(2)) +   // LABELSST Łodz
      biff_record(0x00FD, biff_cell(0, 3, 0) + le32(99)) +  // no such string
      biff_record(0x0204, biff_cell(1, 0, 0) + le16(2) + Bytes{1} + text16(u"\u20acx")) +
      // RSTRING, compressed: 0x80 is U+0080 here, not the euro sign of Windows-1252.
      biff_record(0x00D6, biff_cell(1, 1, 0) + le16(4) + Bytes{0} + text8("rik\x80") + le16(0)) +
      biff_record(0x0203, biff_cell(1, 2, 1) + number(45000.5)) +       // NUMBER, a date
      biff_record(0x027E, biff_cell(2, 0, 0) + le32((41u << 2) | 2)) +  // RK integer
      biff_record(0x00BD, le16(2) + le16(1) + le16(0) + le32((12345u << 2) | 3) + le16(1) +
                              le32((45000u << 2) | 2) + le16(2)) +  // MULRK
      biff_record(0x0205, biff_cell(3, 0, 0) + Bytes{1, 0}) +       // BOOLERR true
      biff_record(0x0205, biff_cell(3, 1, 0) + Bytes{7, 1}) +       // BOOLERR error
      biff_record(0x0006, biff_cell(4, 0, 0) + number(2.5) + Bytes(8, 0)) +
      biff_record(0x0006, biff_cell(4, 1, 0) + Bytes{0, 0, 0, 0, 0, 0, 0xFF, 0xFF} + Bytes(8, 0)) +
      biff_record(0x04BC, Bytes(10, 0)) +  // its shared formula comes before the STRING
      biff_record(0x0207, le16(6) + Bytes{0} + text8("formel")) +
      biff_record(0x0006, biff_cell(4, 2, 0) + Bytes{1, 0, 1, 0, 0, 0, 0xFF, 0xFF} + Bytes(8, 0)) +
      biff_record(0x0207, le16(3) + Bytes{0} + text8("bort"));  // no FORMULA before it
  book.sheets = {{"Blad", 0, cells}, {"Dold", 1, {}}, {"Mycket", 2, {}}};
  auto workbook = detail::open_xls_stream(testing::build_xls_stream(book), WorkbookLimits{});
  ASSERT_TRUE(workbook);
  EXPECT_EQ(workbook->sheets, (std::vector<SheetInfo>{
                                  {"Blad", SheetVisibility::Visible, SheetKind::Worksheet},
                                  {"Dold", SheetVisibility::Hidden, SheetKind::Worksheet},
                                  {"Mycket", SheetVisibility::VeryHidden, SheetKind::Worksheet}}));
  EXPECT_FALSE(workbook->uses_1904);
  EXPECT_THAT(cells_of(*workbook, 0),
              ::testing::ElementsAre("0,0 'Namn'", "0,1 'Ålder'", "0,2 'Łodz'", "1,0 '€x'",
                                     "1,1 'rik\u0080'", "1,2 date 45000.500000", "2,0 41.000000",
                                     "2,1 123.450000", "2,2 date 45000.000000", "3,0 true",
                                     "3,1 error", "4,0 2.500000", "4,1 'formel'", "4,2 true"));
}

TEST(XlsWorkbook, CellTextsGoOnInContinueRecords) {
  // A formula's text result longer than one record, as Excel writes it: compressed in the
  // STRING, wide in the first CONTINUE, compressed again in the second.
  const std::string long_start(8000, 'a');
  const Bytes cells =
      biff_record(0x0006, biff_cell(0, 0, 0) + Bytes{0, 0, 0, 0, 0, 0, 0xFF, 0xFF} + Bytes(8, 0)) +
      testing::biff_continued(
          0x0207, {le16(8005) + Bytes{0} + text8(long_start), Bytes{1} + text16(u"\u00c5\u0141"),
                   Bytes{0} + text8("xyz")}) +
      // A LABEL and an RSTRING split the same way; the RSTRING's runs follow its text.
      testing::biff_continued(0x0204, {biff_cell(1, 0, 0) + le16(5) + Bytes{1} + text16(u"\u20ac"),
                                       Bytes{0} + text8("uro\xE5")}) +
      testing::biff_continued(0x00D6, {biff_cell(1, 1, 0) + le16(3) + Bytes{0} + text8("ri"),
                                       Bytes{0} + text8("k") + le16(0)}) +
      // A text whose CONTINUE is cut short stays unread; the cell after it is still read.
      testing::biff_continued(0x0204, {biff_cell(2, 0, 0) + le16(9) + Bytes{0} + text8("kort"),
                                       Bytes{0} + text8("x")}) +
      biff_record(0x027E, biff_cell(2, 1, 0) + le32((5u << 2) | 2));
  testing::XlsBook book;
  book.sheets = {{"Blad", 0, cells}};
  auto workbook = detail::open_xls_stream(testing::build_xls_stream(book), WorkbookLimits{});
  ASSERT_TRUE(workbook);
  EXPECT_THAT(cells_of(*workbook, 0),
              ::testing::ElementsAre("0,0 '" + long_start + "ÅŁxyz'", "1,0 '€uroå'", "1,1 'rik'",
                                     "2,0 ''", "2,1 5.000000"));
}

TEST(XlsWorkbook, DateMode1904AndEncryption) {
  testing::XlsBook book;
  book.date1904 = true;
  book.sheets = {{"Blad", 0, biff_record(0x027E, biff_cell(0, 0, 1) + le32(0 | 2))}};
  auto workbook = detail::open_xls_stream(testing::build_xls_stream(book), WorkbookLimits{});
  ASSERT_TRUE(workbook);
  EXPECT_TRUE(workbook->uses_1904);
  EXPECT_THAT(cells_of(*workbook, 0), ::testing::ElementsAre("0,0 date 0.000000 1904"));

  book.encrypted = true;
  EXPECT_FALSE(detail::open_xls_stream(testing::build_xls_stream(book), WorkbookLimits{}));
}

TEST(XlsWorkbook, AnEmbeddedChartsRecordsAreNotTheSheets) {
  Bytes chart_bof = le16(0x0600) + le16(0x0020);
  chart_bof.resize(16, 0);
  testing::XlsBook book;
  book.sheets = {{"Blad", 0,
                  biff_record(0x0809, chart_bof) +
                      biff_record(0x027E, biff_cell(0, 0, 0) + le32(2 | (1u << 2))) +
                      biff_record(0x000A, {}) +
                      biff_record(0x027E, biff_cell(1, 0, 0) + le32(2 | (2u << 2)))}};
  auto workbook = detail::open_xls_stream(testing::build_xls_stream(book), WorkbookLimits{});
  ASSERT_TRUE(workbook);
  EXPECT_THAT(cells_of(*workbook, 0), ::testing::ElementsAre("1,0 2.000000"));
}

TEST(XlsWorkbook, DamagedStreamsDoNotOpenOrKeepWhatCameFirst) {
  testing::XlsBook book;
  book.sheets = {{"Blad", 0,
                  biff_record(0x027E, biff_cell(0, 0, 0) + le32(2 | (7u << 2))) +
                      Bytes{0x7E, 0x02, 0xFF, 0xFF, 1}}};  // a record longer than the stream
  auto stream = testing::build_xls_stream(book);
  auto workbook = detail::open_xls_stream(stream, WorkbookLimits{});
  ASSERT_TRUE(workbook);
  EXPECT_THAT(cells_of(*workbook, 0), ::testing::ElementsAre("0,0 7.000000"));

  stream[4] = 0x00;  // BIFF5's version in the first BOF
  stream[5] = 0x05;
  EXPECT_FALSE(detail::open_xls_stream(stream, WorkbookLimits{}));
  EXPECT_FALSE(detail::open_xls_stream(Bytes{0x09, 0x08}, WorkbookLimits{}));
}

}  // namespace
}  // namespace tavro::platform
