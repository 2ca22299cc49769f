// The spreadsheet reader over workbooks made in code: how cells read, which rows become
// which blocks, and the limits.
#include "core/extract/sheet.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/extract/office_fixtures.hpp"
#include "tests/support/sheet_builders.hpp"

namespace tavro {
namespace {

using platform::CellValue;
using testing::describe;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::xlsx_of_rows;

using Rows = std::vector<std::vector<std::string>>;

ExtractedDocument read(const Bytes& bytes) {
  return testing::read_or_fail(extract_spreadsheet, bytes);
}

// Returns "read" when the workbook opens. On failure it returns the bare reason of an Unreadable
// error, or the error's full text for any other kind, so tests compare only the reason words.
std::string unreadable_reason(const Bytes& bytes) {
  const auto result = extract_spreadsheet(bytes, "reserv");
  if (result) return "read";
  const auto* reason = std::get_if<ExtractError::Unreadable>(&result.error().value);
  return reason ? reason->reason : result.error().text();
}

TEST(CellText, EachKindReadsAsThePartSays) {
  // NaN, inf and -inf print as "NaN", "inf" and "-inf", both as plain numbers and as date serials.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    CellValue value;
    std::string text;
  };
  // Numbers use a decimal comma and never an exponent. 1e23 prints its shortest digits rather than
  // the binary value's, and -0.0 prints "0". Booleans read "ja" and "nej", while errors and empty
  // cells give "". Text is trimmed, and each run of spaces, no-break spaces and line breaks
  // becomes one space. ISO dates and durations stay as written.
  const Case cases[] = {
      {"whole float", 3.0, "3"},
      {"negative whole", -42.0, "-42"},
      {"negative zero", -0.0, "0"},
      {"fraction", 2.5, "2,5"},
      {"1e20", 1e20, "100000000000000000000"},
      {"1e23 by its shortest digits", 1e23, "1" + std::string(23, '0')},
      {"1e300", 1e300, "1" + std::string(300, '0')},
      {"small", 1.5e-7, "0,00000015"},
      {"1e15 is no longer whole", 1e15, "1000000000000000"},
      {"nan", nan, "NaN"},
      {"inf", inf, "inf"},
      {"minus inf", -inf, "-inf"},
      {"integer", std::int64_t{-7}, "-7"},
      {"true", true, "ja"},
      {"false", false, "nej"},
      {"error", platform::CellError{}, ""},
      {"empty", std::monostate{}, ""},
      {"text", std::string(" a\u00a0\u00a0b\n c "), "a b c"},
      {"iso date", platform::CellDateTimeIso{"2023-03-15T00:00:00"}, "2023-03-15T00:00:00"},
      {"iso duration", platform::CellDurationIso{"PT12H"}, "PT12H"},
      {"date", platform::CellDateTime{45000, false, false}, "2023-03-15"},
      {"date at noon", platform::CellDateTime{45000.5, false, false}, "2023-03-15 12:00"},
      {"seconds dropped", platform::CellDateTime{45000.5 + 59.0 / 86400, false, false},
       "2023-03-15 12:00"},
      {"serial 1", platform::CellDateTime{1, false, false}, "1900-01-01"},
      {"serial 59", platform::CellDateTime{59, false, false}, "1900-02-28"},
      {"serial 60", platform::CellDateTime{60, false, false}, "1900-02-28"},
      {"serial 61", platform::CellDateTime{61, false, false}, "1900-03-01"},
      {"1904 serial 0", platform::CellDateTime{0, true, false}, "1904-01-01"},
      {"duration as a date", platform::CellDateTime{1.5, false, true}, "1900-01-01 12:00"},
      {"beyond the calendar keeps its point", platform::CellDateTime{1e9 + 0.5, false, false},
       "1000000000.5"},
      {"ms overflow", platform::CellDateTime{1e300, false, false}, "1" + std::string(300, '0')},
      {"nan date", platform::CellDateTime{nan, false, false}, "NaN"},
  };
  // Serial 45000 is 2023-03-15; a fraction adds hours and minutes, and seconds are dropped. In the
  // 1900 system both 59 and 60 read as 1900-02-28, and 61 as 1900-03-01. A serial past the
  // calendar, such as 1e9 + 0.5, falls back to its number text with the point kept.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cell_text(c.value), c.text);
  }
}

TEST(SpreadsheetReader, RowsBecomeBlocksByTheHeaderRow) {
  struct Case {
    const char* name;
    Rows rows;
    std::vector<std::string> blocks;
  };
  // The first row with two or more cells is the header. Rows above it are P blocks, and rows below
  // become T blocks of labelled cells, even with one cell. The header itself is also a P block
  // when any of its labels has no value in any later row. With no such row, every row is a P
  // block. Blank text makes no cell, so "  " does not count toward the two.
  const Case cases[] = {
      {"header labels the rows below",
       {{"Namn", "Ålder"}, {"Eva", "41"}, {"", "7"}},
       {"T Namn: Eva; Ålder: 41 [Blad] #2", "T Ålder: 7 [Blad] #3"}},
      {"a title above the header",
       {{"Rapport"}, {}, {"Namn", "Ålder"}, {"Eva", "41"}},
       {"P Rapport [Blad] #1", "T Namn: Eva; Ålder: 41 [Blad] #4"}},
      {"only a header row", {{"Namn", "Ålder"}}, {"P Namn | Ålder [Blad] #1"}},
      {"a label over an empty column",
       {{"Namn", "Ålder", "Ort"}, {"Eva", "41"}, {"Per", "7"}},
       {"P Namn | Ålder | Ort [Blad] #1", "T Namn: Eva; Ålder: 41 [Blad] #2",
        "T Namn: Per; Ålder: 7 [Blad] #3"}},
      {"a label used by a later row only",
       {{"Namn", "Ålder", "Ort"}, {"Eva", "41"}, {"", "", "Umeå"}},
       {"T Namn: Eva; Ålder: 41 [Blad] #2", "T Ort: Umeå [Blad] #3"}},
      {"no row with two cells",
       {{"a"}, {"", "b"}, {}, {"c"}},
       {"P a [Blad] #1", "P b [Blad] #2", "P c [Blad] #4"}},
      {"value under an empty header cell",
       {{"Namn", "", "Ålder"}, {"Eva", "x", "41"}},
       {"T Namn: Eva; x; Ålder: 41 [Blad] #2"}},
      {"blank texts make no cell",
       {{"  ", "Namn", "Ålder"}, {"a", " ", "1"}},
       {"P Namn | Ålder [Blad] #1", "T a; Ålder: 1 [Blad] #2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto document = read(xlsx_of_rows({{"Blad", c.rows}}));
    EXPECT_EQ(describe(document), c.blocks);
    EXPECT_EQ(document.title, "reserv");
    EXPECT_THAT(document.notes, IsEmpty());
  }
}

TEST(SpreadsheetReader, HiddenSheetsAreSkippedAndLocatorsCountRows) {
  const auto document =
      read(xlsx_of_rows({{"Ett", {{"a"}}}, {"Två", {{"dold"}}}, {"Tre", {{}, {"b"}}}}, {"Två"}));
  EXPECT_THAT(describe(document), ElementsAre("P a [Ett] #1", "P b [Tre] #2"));
  const Locator locator = document.blocks[1].locator;
  EXPECT_EQ(locator, (Locator{2, 2, std::nullopt, false, false, false}));
}

TEST(SpreadsheetReader, NoVisibleNonEmptySheetGivesAnEmptyDocument) {
  // An empty visible sheet and a hidden one give no blocks and no note. The title falls back to
  // "reserv".
  const auto document = read(xlsx_of_rows({{"Tom", {}}, {"Dold", {{"x"}}}}, {"Dold"}));
  EXPECT_THAT(document.blocks, IsEmpty());
  EXPECT_THAT(document.notes, IsEmpty());
  EXPECT_EQ(document.title, "reserv");
}

TEST(SpreadsheetReader, WorkbookFailures) {
  std::vector<std::pair<std::string, Rows>> many;
  for (int i = 0; i < 101; ++i) many.push_back({"S" + std::to_string(i), {{"x"}}});
  std::vector<std::string> hidden;
  for (int i = 1; i < 101; ++i) hidden.push_back("S" + std::to_string(i));
  const std::string text = "det här är bara text\n";
  // 101 sheets fail even with 100 of them hidden, so hidden sheets count toward the sheet limit.
  EXPECT_EQ(unreadable_reason(xlsx_of_rows(many, hidden)),
            "arbetsboken innehåller orimligt många blad");
  EXPECT_EQ(unreadable_reason(Bytes(text.begin(), text.end())),
            "kalkylbladet kan inte läsas (skadat eller lösenordsskyddat): Cannot detect file "
            "format");
  // A word-processing package is no workbook either.
  EXPECT_EQ(unreadable_reason(testing::make_zip({{"content.xml", "<office:text/>"}})),
            "kalkylbladet kan inte läsas (skadat eller lösenordsskyddat): Cannot detect file "
            "format");
  many.pop_back();
  // After pop_back, 100 sheets remain and the workbook opens.
  EXPECT_EQ(unreadable_reason(xlsx_of_rows(many, hidden)), "read");
}

TEST(SpreadsheetReader, ASheetStopsAfterTwentyThousandRowsAndTheNextIsRead) {
  // Five rows of blank texts and errors first: they are no rows of the sheet's 20 000.
  std::string data;
  for (int r = 1; r <= 5; ++r) {
    data += "<row r=\"" + std::to_string(r) +
            "\"><c t=\"inlineStr\"><is><t>\u00a0 </t></is></c><c t=\"e\"><v>#N/A</v></c></row>";
  }
  // Rows 1 to 5 make no cells, so counting starts at row 6. The 20 000th counted row is row 20005,
  // at block index 19 999.
  for (int r = 6; r <= 25'005; ++r) {
    data += "<row r=\"" + std::to_string(r) + "\"><c><v>" + std::to_string(r) + "</v></c></row>";
  }
  testing::XlsxBook book;
  book.sheets = {{"Data", data}, {"Nästa", testing::inline_rows({{"z"}})}};
  const auto document = read(testing::build_xlsx(book));
  ASSERT_EQ(document.blocks.size(), 20'001u);
  EXPECT_EQ(describe(document.blocks[19'999]), "P 20005 [Data] #20005");
  // The row limit ends only its own sheet. Nästa still gives the block after it, 20 001 in all.
  EXPECT_EQ(describe(document.blocks.back()), "P z [Nästa] #1");
  EXPECT_THAT(document.notes,
              ElementsAre("bladet Data har fler än 20000 rader; resten lästes inte"));
}

TEST(SpreadsheetReader, TheCharacterCapEndsTheWorkbook) {
  // 20 rows of 199 999 characters and one of 20 "å" (20 scalars, 40 bytes) reach exactly
  // 4 000 000 characters; the next row is not pushed, nor is the next sheet read.
  Rows rows(20, {std::string(199'999, 'x')});
  std::string twenty;
  for (int i = 0; i < 20; ++i) twenty += "å";
  rows.push_back({twenty});
  rows.push_back({"y"});
  const auto document = read(xlsx_of_rows({{"A", rows}, {"B", {{"b"}}}}));
  EXPECT_EQ(document.blocks.size(), 21u);
  EXPECT_EQ(document.blocks.back().text, twenty);
  // Reaching the cap exactly keeps the row that reached it. The note is the workbook-wide one, not
  // a sheet's row note.
  EXPECT_THAT(document.notes, ElementsAre("arbetsboken är mycket stor; resten lästes inte"));
}

TEST(LabelCells, PiecesFollowTheHeaderByColumn) {
  const SheetRow header{1, {{0, "Namn"}, {2, "Ålder"}}};
  const SheetRow row{2, {{0, "Eva"}, {1, "x"}, {2, "41"}, {5, "sist"}}};
  // Header cells at columns 0 and 2 label Eva and 41. The cells at columns 1 and 5 have no header
  // cell, so they stay bare, in column order.
  EXPECT_THAT(label_cells(row, header), ElementsAre("Namn: Eva", "x", "Ålder: 41", "sist"));
}

}  // namespace
}  // namespace tavro
