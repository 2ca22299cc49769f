// Each workbook format through the spreadsheet reader, on workbooks built in code: sheet
// visibility, strings, styles and dates, every cell type, sparse and repeated cells, and
// the package limits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "core/extract/office_package.hpp"
#include "core/extract/sheet.hpp"
#include "tests/extract/office_fixtures.hpp"
#include "tests/support/address_space_limit.hpp"
#include "tests/support/compound_writer.hpp"
#include "tests/support/hostile_documents.hpp"
#include "tests/support/sheet_builders.hpp"

namespace tavro {
namespace {

using testing::describe;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::le32;
using testing::operator+;
using testing::xlsb_record;
using testing::xlsb_wide;

// Reads bytes that the test expects to open into an ExtractedDocument through
// testing::read_or_fail, so each test can compare blocks and notes directly.
ExtractedDocument read(const Bytes& bytes) {
  return testing::read_or_fail(extract_spreadsheet, bytes);
}

// Styles shared by the XLSX tests. cellXfs index 1 uses built-in format 14 and index 2 a custom
// format whose date codes follow quoted text, so s="1" and s="2" read as dates. Index 3 is an
// elapsed-hours format, so 1.5 reads as "1900-01-01 12:00". Index 4 has letters only inside
// quotes, so 2.5 stays the number "2,5": quoted text alone does not make a date format.
const std::string DATE_STYLES =
    "<styleSheet><numFmts><numFmt numFmtId=\"164\" formatCode=\"&quot;dag &quot;yyyy-mm-dd\"/>"
    "<numFmt numFmtId=\"165\" formatCode=\"[h]:mm\"/><numFmt numFmtId=\"166\" "
    "formatCode=\"0.00&quot; dygn&quot;\"/></numFmts>"
    "<cellStyleXfs><xf numFmtId=\"14\"/></cellStyleXfs>"
    "<cellXfs><xf numFmtId=\"0\"/><xf numFmtId=\"14\"/><xf numFmtId=\"164\"/>"
    "<xf numFmtId=\"165\"/><xf numFmtId=\"166\"/></cellXfs></styleSheet>";

TEST(XlsxWorkbook, SheetStatesStringsAndEveryCellType) {
  testing::XlsxBook book;
  // String 1 joins its two runs into "Rik text" and leaves out the phonetic rPh run. String 2
  // keeps its spaces in the part but is trimmed to "luft" once read.
  book.shared_strings = {"<t>Namn</t>",
                         "<r><t>Rik </t></r><r><rPr><b/></rPr><t>text</t></r>"
                         "<rPh><t>フリガナ</t></rPh>",
                         "<t xml:space=\"preserve\">  luft  </t>"};
  book.styles = DATE_STYLES;
  // Row 1 is the header. B1 has no r, so it takes the column after A1, and C1 stays empty. In row
  // 2, C2 sits under that empty header cell and gets no label. Row 3 holds booleans, an error that
  // reads as empty, and a string formula read by its cached value. Row 4 holds a t="d" value kept
  // as written, 1e23 by its shortest digits, shared index 99, which points past the three strings
  // and so yields no cell, and an empty E4.
  book.sheets = {
      {"Typer",
       "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c t=\"s\"><v>1</v></c>"
       "<c r=\"D1\" t=\"s\"><v>2</v></c></row>"
       "<row r=\"2\"><c r=\"A2\" s=\"1\"><v>45000</v></c><c r=\"B2\" s=\"2\"><v>45000.5</v></c>"
       "<c r=\"C2\" s=\"3\"><v>1.5</v></c><c r=\"D2\" s=\"4\"><v>2.5</v></c></row>"
       "<row r=\"3\"><c r=\"A3\" t=\"b\"><v>1</v></c><c r=\"B3\" t=\"b\"><v>0</v></c>"
       "<c r=\"C3\" t=\"e\"><v>#DIV/0!</v></c><c r=\"D3\" "
       "t=\"str\"><f>A1</f><v>formel</v></c></row>"
       "<row r=\"4\"><c r=\"A4\" t=\"d\"><v>2023-03-15T10:00:00</v></c>"
       "<c r=\"B4\" t=\"inlineStr\"><is><t>in&amp;line</t></is></c><c r=\"C4\"><v>1e23</v></c>"
       "<c r=\"D4\" t=\"s\"><v>99</v></c><c r=\"E4\"/></row>"},
      {"Dold", testing::inline_rows({{"x"}}), "hidden"},
      {"Mycket dold", testing::inline_rows({{"y"}}), "veryHidden"},
      {"Glesa",
       "<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>"
       "<row r=\"1048576\"><c r=\"XFD1048576\"><v>2</v></c><c r=\"XFE1048576\"><v>3</v></c></row>"
       "<row r=\"1048577\"><c r=\"A1048577\"><v>4</v></c></row>"},
  };
  // Hidden and veryHidden sheets give no blocks. In Glesa, row 1048576 and column XFD are the last
  // ones read. XFE1048576 and row 1048577 are dropped without a note, so each kept row has one
  // cell and becomes a P block.
  const auto document = read(testing::build_xlsx(book));
  EXPECT_THAT(describe(document),
              ElementsAre("T Namn: 2023-03-15; Rik text: 2023-03-15 12:00; 1900-01-01 12:00; luft: "
                          "2,5 [Typer] #2",
                          "T Namn: ja; Rik text: nej; luft: formel [Typer] #3",
                          "T Namn: 2023-03-15T10:00:00; Rik text: in&line; "
                          "100000000000000000000000 [Typer] #4",
                          "P 1 [Glesa] #1", "P 2 [Glesa] #1048576"));
  EXPECT_THAT(document.notes, IsEmpty());
}

// Under the 1904 date system, serial 0 in date style 1 reads as 1904-01-01. In the 1900 system the
// first day, 1900-01-01, is serial 1.
TEST(XlsxWorkbook, Date1904MovesSerials) {
  testing::XlsxBook book;
  book.styles = DATE_STYLES;
  book.date1904 = true;
  book.sheets = {{"Blad", "<row r=\"1\"><c r=\"A1\" s=\"1\"><v>0</v></c></row>"}};
  EXPECT_THAT(describe(read(testing::build_xlsx(book))), ElementsAre("P 1904-01-01 [Blad] #1"));
}

TEST(XlsxWorkbook, AMissingSheetPartIsANote) {
  // The relative target "worksheets/borta.xml" resolves under xl/ and has no part, while the
  // absolute "/xl/worksheets/har.xml" is found. The missing sheet costs a note, not the workbook,
  // and the row without r counts as row 1.
  auto bytes = testing::make_zip(
      {{"xl/workbook.xml",
        "<workbook><sheets><sheet name=\"Borta\" r:id=\"a\"/><sheet name=\"Här\" "
        "r:id=\"b\"/></sheets></workbook>"},
       {"xl/_rels/workbook.xml.rels",
        "<Relationships><Relationship Id=\"a\" Target=\"worksheets/borta.xml\"/>"
        "<Relationship Id=\"b\" Target=\"/xl/worksheets/har.xml\"/></Relationships>"},
       {"xl/worksheets/har.xml",
        "<worksheet><sheetData><row><c t=\"inlineStr\"><is><t>ok</t></is></c></row>"
        "</sheetData></worksheet>"}});
  const auto document = read(bytes);
  EXPECT_THAT(describe(document), ElementsAre("P ok [Här] #1"));
  EXPECT_THAT(document.notes, ElementsAre("bladet Borta kunde inte läsas: bladets del saknas"));
}

TEST(OdsWorkbook, RepeatsHiddenTablesAndValueTypes) {
  // Over a million rows of 1024 empty cells each. They must build nothing and count no rows toward
  // the row limit, which is why the notes stay empty below.
  const std::string empty_tail =
      "<table:table-row table:number-rows-repeated=\"1048553\">"
      "<table:table-cell table:number-columns-repeated=\"1024\"/></table:table-row>";
  // The header is Namn, then Värde repeated over columns 1 and 2. The float reads by office:value
  // 2.5, not its shown "2,50", and percentage and currency give their raw values. The
  // twice-repeated row yields rows 2 and 3. Date and time keep their ISO text. In row 5, three
  // repeated empty cells push the text to column 3, which has no label; its two paragraphs and the
  // two-space run become single spaces, and the annotation is not read. Gömd is hidden by its
  // table style ta2, and Tom holds only empty rows.
  const auto bytes = testing::build_ods(
      "<table:table table:name=\"Värden\">"
      "<table:table-column table:number-columns-repeated=\"1024\"/>"
      "<table:table-row><table:table-cell><text:p>Namn</text:p></table:table-cell>"
      "<table:table-cell table:number-columns-repeated=\"2\"><text:p>Värde</text:p>"
      "</table:table-cell></table:table-row>"
      "<table:table-row table:number-rows-repeated=\"2\">"
      "<table:table-cell office:value-type=\"float\" office:value=\"2.5\"><text:p>2,50</text:p>"
      "</table:table-cell><table:table-cell office:value-type=\"percentage\" "
      "office:value=\"0.25\"/><table:table-cell office:value-type=\"currency\" "
      "office:value=\"100\"/></table:table-row>"
      "<table:table-row><table:table-cell office:value-type=\"date\" "
      "office:date-value=\"2023-03-15\"/><table:table-cell office:value-type=\"time\" "
      "office:time-value=\"PT12H30M00S\"/><table:table-cell office:value-type=\"boolean\" "
      "office:boolean-value=\"true\"/></table:table-row>"
      "<table:table-row><table:table-cell table:number-columns-repeated=\"3\"/>"
      "<table:table-cell><text:p>A<text:s text:c=\"2\"/>B</text:p><text:p>C</text:p>"
      "<office:annotation><text:p>kommentar</text:p></office:annotation></table:table-cell>"
      "</table:table-row>" +
          empty_tail +
          "</table:table>"
          "<table:table table:name=\"Gömd\" table:style-name=\"ta2\"><table:table-row>"
          "<table:table-cell><text:p>x</text:p></table:table-cell></table:table-row></table:table>"
          "<table:table table:name=\"Tom\">" +
          empty_tail + "</table:table>",
      "<style:style style:name=\"ta2\" style:family=\"table\"><style:table-properties "
      "table:display=\"false\"/></style:style>");
  const auto document = read(bytes);
  EXPECT_THAT(describe(document),
              ElementsAre("T Namn: 2,5; Värde: 0,25; Värde: 100 [Värden] #2",
                          "T Namn: 2,5; Värde: 0,25; Värde: 100 [Värden] #3",
                          "T Namn: 2023-03-15; Värde: PT12H30M00S; Värde: ja [Värden] #4",
                          "T A B C [Värden] #5"));
  EXPECT_THAT(document.notes, IsEmpty());
}

// A formula's error keeps its text ("#DIV/0!") beside a second, error value-type: it
// reads as an empty cell, as XLSX and XLS errors do.
TEST(OdsWorkbook, ErrorCellsAreEmpty) {
  // The header row also becomes a P block because Fel labels no value. The error cell beneath it
  // reads as empty even though its text:p holds text.
  const auto bytes = testing::build_ods(
      "<table:table table:name=\"Blad\"><table:table-row>"
      "<table:table-cell office:value-type=\"string\"><text:p>Kvot</text:p></table:table-cell>"
      "<table:table-cell office:value-type=\"string\"><text:p>Fel</text:p></table:table-cell>"
      "</table:table-row><table:table-row>"
      "<table:table-cell office:value-type=\"float\" office:value=\"2\"><text:p>2</text:p>"
      "</table:table-cell><table:table-cell table:formula=\"of:=1/0\" "
      "office:value-type=\"string\" office:string-value=\"\" calcext:value-type=\"error\">"
      "<text:p>#DIV/0!</text:p></table:table-cell></table:table-row></table:table>");
  EXPECT_THAT(describe(read(bytes)), ElementsAre("P Kvot | Fel [Blad] #1", "T Kvot: 2 [Blad] #2"));
}

TEST(OdsWorkbook, RepeatedFullRowsStopAtTheRowLimit) {
  // A million repeats of a full-width row: only as many are made as the limit needs.
  const auto bytes = testing::build_ods(
      "<table:table table:name=\"Stor\"><table:table-row "
      "table:number-rows-repeated=\"1048576\"><table:table-cell><text:p>v</text:p>"
      "</table:table-cell></table:table-row></table:table>");
  // Each row has a single cell, so no header is taken. Every counted row becomes its own block, 20
  // 000 in all, followed by the sheet's row-limit note.
  const auto document = read(bytes);
  EXPECT_EQ(document.blocks.size(), 20'000u);
  EXPECT_THAT(document.notes,
              ElementsAre("bladet Stor har fler än 20000 rader; resten lästes inte"));
}

// Builds an XLSB cell record whose body is the column, then the style index, each as a
// little-endian 32-bit value, then the value bytes. xlsb_record wraps this body under the given
// record type.
Bytes xlsb_cell(std::uint32_t type, std::uint32_t column, std::uint32_t style, const Bytes& value) {
  Bytes body = le32(column);
  const Bytes s = le32(style);
  body.insert(body.end(), s.begin(), s.end());
  body.insert(body.end(), value.begin(), value.end());
  return xlsb_record(type, body);
}

// Joins the byte pieces in order into one buffer.
Bytes concat(const std::vector<Bytes>& pieces) {
  Bytes out;
  for (const auto& piece : pieces) out.insert(out.end(), piece.begin(), piece.end());
  return out;
}

// Type 0 records start a row with a zero-based index, so rows 0, 1 and 2 become #1, #2 and #3. Row
// 0 is the header: shared string 0, Namn, and the inline Ålder. In an RK value the lowest bit
// divides by 100 and the next marks an integer held in the upper 30 bits. So (12345 << 2) | 3
// reads 12345 / 100 = 123,45, and (45000 << 2) | 2 is 45000, which style 1 shows as 2023-03-15.
// The {7} cell in row 2, column 0 gives no piece.
TEST(XlsbWorkbook, ASmallWorkbook) {
  Bytes real(8);
  const double value = 2.5;
  std::memcpy(real.data(), &value, 8);
  const Bytes sheet = concat({
      xlsb_record(0, le32(0)), xlsb_cell(7, 0, 0, le32(0)), xlsb_cell(6, 1, 0, xlsb_wide(u"Ålder")),
      xlsb_record(0, le32(1)),
      xlsb_cell(2, 0, 1, le32((45000u << 2) | 2)),  // an RK integer in a date style
      xlsb_cell(5, 1, 0, real), xlsb_cell(4, 2, 0, {1}), xlsb_record(0, le32(2)),
      xlsb_cell(3, 0, 0, {7}), xlsb_cell(2, 1, 0, le32((12345u << 2) | 3)),  // 123,45
  });
  // The second sheet has state 1, hidden, so its shared-string cell gives no block. The workbook's
  // only shared string is Namn.
  const auto bytes = testing::build_xlsb(
      {{"Blad", 0, sheet},
       {"Dold", 1, concat({xlsb_record(0, le32(0)), xlsb_cell(7, 0, 0, le32(0))})}},
      {u"Namn"});
  EXPECT_THAT(describe(read(bytes)), ElementsAre("T Namn: 2023-03-15; Ålder: 2,5; ja [Blad] #2",
                                                 "T Ålder: 123,45 [Blad] #3"));
}

TEST(XlsbWorkbook, Date1904AndATruncatedRecord) {
  // RK 2 has only the integer bit set, so its value is 2 >> 2 = 0. With the 1904 flag passed to
  // build_xlsb, date style 1 reads serial 0 as 1904-01-01.
  Bytes sheet = concat({xlsb_record(0, le32(0)), xlsb_cell(2, 0, 1, le32(2))});
  sheet.push_back(5);  // a record type with no length
  const auto bytes = testing::build_xlsb({{"Blad", 0, sheet}}, {}, true);
  EXPECT_THAT(describe(read(bytes)), ElementsAre("P 1904-01-01 [Blad] #1"));
}

// Wraps one BIFF8 stream in a compound file under the given stream name, "/Workbook" unless a test
// asks for "/Book".
Bytes xls_file(const testing::XlsBook& book, const std::string& stream = "/Workbook") {
  return testing::write_compound_file({{stream, testing::build_xls_stream(book)}});
}

TEST(XlsFile, ReadFromItsCompoundFile) {
  using testing::biff_cell;
  using testing::biff_record;
  testing::XlsBook book;
  // The SST entry is a 16-bit character count of 4, a flags byte of 0 for one-byte characters, and
  // the four characters.
  book.sst = {testing::le16(4) + Bytes{0, 'N', 'a', 'm', 'n'}};
  book.date1904 = true;
  // Both labels in row 0 point at string 0. Row 1, column 1 holds RK 2, the integer 0, in XF 1,
  // which the 1904 system reads as 1904-01-01 under the second Namn.
  book.sheets = {{"Blad", 0,
                  biff_record(0x00FD, biff_cell(0, 0, 0) + le32(0)) +
                      biff_record(0x00FD, biff_cell(0, 1, 0) + le32(0)) +
                      biff_record(0x027E, biff_cell(1, 1, 1) + le32(2))},
                 {"Dold", 1, biff_record(0x00FD, biff_cell(0, 0, 0) + le32(0))}};
  // The first label's column stays empty: the header row is a block of its own.
  EXPECT_THAT(describe(read(xls_file(book))),
              ElementsAre("P Namn | Namn [Blad] #1", "T Namn: 1904-01-01 [Blad] #2"));
}

TEST(XlsFile, EncryptedAndOldWorkbooksDoNotOpen) {
  const std::string cannot =
      "dokumentet kan inte läsas: kalkylbladet kan inte läsas (skadat eller lösenordsskyddat): "
      "Cannot detect file format";
  testing::XlsBook book;
  // RK 6 is the integer 6 >> 2 = 1. The plain workbook must open, so that each refusal below comes
  // from encryption or the version alone.
  book.sheets = {{"Blad", 0, testing::biff_record(0x027E, testing::biff_cell(0, 0, 0) + le32(6))}};
  ASSERT_TRUE(extract_spreadsheet(xls_file(book), "reserv"));
  book.encrypted = true;
  EXPECT_EQ(extract_spreadsheet(xls_file(book), "reserv").error().text(), cannot);
  // BIFF5 in a "Book" stream: the same workbook with the older version in its first BOF.
  book.encrypted = false;
  auto biff5 = testing::build_xls_stream(book);
  // Bytes 4 and 5 are the first BOF's little-endian version field, right after its four-byte
  // record header. Setting it to 0x0500 marks BIFF5, which is refused with the same text as
  // encryption.
  biff5[4] = 0x00;
  biff5[5] = 0x05;
  EXPECT_EQ(extract_spreadsheet(testing::write_compound_file({{"/Book", biff5}}), "reserv")
                .error()
                .text(),
            cannot);
}

TEST(XlsFile, ABiff8WorkbookInABookStreamIsRead) {
  testing::XlsBook book;
  book.sheets = {{"Blad", 0, testing::biff_record(0x027E, testing::biff_cell(0, 0, 0) + le32(6))}};
  EXPECT_THAT(describe(read(xls_file(book, "/Book"))), ElementsAre("P 1 [Blad] #1"));
  // Beside a "Workbook" stream, "Book" is an older copy and is not read.
  testing::XlsBook older;
  older.sheets = {{"Gammal", 0, testing::biff_record(0x027E, testing::biff_cell(0, 0, 0) + le32(6))}};
  // Both streams sit in one file. Only "/Workbook" is read, so the sheet Gammal never shows.
  const auto both = testing::write_compound_file(
      {{"/Book", testing::build_xls_stream(older)}, {"/Workbook", testing::build_xls_stream(book)}});
  EXPECT_THAT(describe(read(both)), ElementsAre("P 1 [Blad] #1"));
}

TEST(SheetPackageLimits, TooManyEntriesOrAnOversizedWorkbookPartDoNotOpen) {
  const std::string cannot =
      "kalkylbladet kan inte läsas (skadat eller lösenordsskyddat): Cannot detect file format";
  const auto reason = [](const Bytes& bytes) {
    const auto result = extract_spreadsheet(bytes, "reserv");
    return result ? std::string("read") : result.error().text();
  };
  std::vector<testing::ZipPart> parts = {{"xl/workbook.xml", "<workbook><sheets/></workbook>"}};
  // Together with xl/workbook.xml this makes one entry more than MAX_PACKAGE_ENTRIES. The refusal
  // carries the same text as an unknown format.
  for (std::uint64_t i = 0; i < MAX_PACKAGE_ENTRIES; ++i) {
    parts.push_back({"x/" + std::to_string(i), ""});
  }
  EXPECT_EQ(reason(testing::make_zip(parts, false)), "dokumentet kan inte läsas: " + cannot);

  auto bomb = testing::build_xlsx({{{"Blad", testing::inline_rows({{"a"}})}}});
  // Only the size declared for xl/workbook.xml is raised past MAX_PART_BYTES, and that alone keeps
  // the workbook from opening.
  testing::patch_declared_size(bomb, "xl/workbook.xml", MAX_PART_BYTES + 1);
  EXPECT_EQ(reason(bomb), "dokumentet kan inte läsas: " + cannot);
}

// A sheet part far over the 64 MiB a part may have when read whole is streamed: its
// first 20 000 rows are read, in a child that may map only 300 MiB more than the file.
TEST(SheetPackageLimits, ASheetPartOver64MiBIsReadUpToTheRowLimit) {
  const Bytes bytes = testing::xlsx_of_number_rows(300'000);
  EXPECT_TRUE(testing::passes_in_capped_child(300u << 20, 60, [&] {
    const auto document = extract_spreadsheet(bytes, "reserv");
    // The first of the counted rows is taken as the header, so MAX_SHEET_ROWS - 1 blocks come out.
    // Each of the last block's eight cells is labelled by the header's "1,25".
    return document && document->blocks.size() == MAX_SHEET_ROWS - 1 &&
           document->blocks.back().text ==
               "1,25: 20000,25; 1,25: 20000,25; 1,25: 20000,25; 1,25: 20000,25; 1,25: 20000,25; "
               "1,25: 20000,25; 1,25: 20000,25; 1,25: 20000,25" &&
           document->notes ==
               std::vector<std::string>{"bladet Blad1 har fler än 20000 rader; resten lästes inte"};
  }));
}

// One text of 1 MiB in thousands of cells (a shared string, a repeated ODS cell): the
// workbook reader stops the sheet once its cells outweigh their budget instead of
// copying the text into each, and the sheet ends with the workbook's note.
TEST(SheetPackageLimits, OneTextInThousandsOfCellsStopsTheSheet) {
  const std::string text(1 << 20, 'a');
  const std::pair<const char*, Bytes> cases[] = {
      {"shared string", testing::xlsx_of_one_shared_string(1 << 20, 12'000)},
      {"repeated cell",
       testing::build_ods("<table:table table:name=\"Blad\"><table:table-row "
                          "table:number-rows-repeated=\"1000\"><table:table-cell "
                          "table:number-columns-repeated=\"16384\"><text:p>" +
                          text + "</text:p></table:table-cell></table:table-row></table:table>")},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(testing::passes_in_capped_child(300u << 20, 60, [&] {
      const auto document = extract_spreadsheet(bytes, "reserv");
      // The sheet stops before its first block, so no block is kept. The only note is the
      // workbook-wide size note, not a row-limit note.
      return document && document->blocks.empty() &&
             document->notes ==
                 std::vector<std::string>{"arbetsboken är mycket stor; resten lästes inte"};
    }));
  }
}

// Tables nested past the XML reader's depth limit fail the workbook with the nesting
// error, as a text document's paragraphs do, instead of leaving the sheet they open in
// without an end and so without cells, and the workbook without blocks or error.
TEST(SheetPackageLimits, TablesNestedPastTheXmlLimitFailTheWorkbook) {
  std::string tables;
  for (int i = 0; i < 50'000; ++i) tables += "<table:table table:name=\"B\">";
  // Fifty thousand unclosed table openings and no cells. The result must be an error, not an empty
  // workbook.
  const auto read = extract_spreadsheet(testing::build_ods(tables), "reserv");
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(read.error().text().starts_with(
      "dokumentet kan inte läsas: kalkylbladet kan inte läsas (skadat eller "
      "lösenordsskyddat): elementen ligger djupare än 5000 nivåer (rad 1"))
      << read.error().text();
}

}  // namespace
}  // namespace tavro
