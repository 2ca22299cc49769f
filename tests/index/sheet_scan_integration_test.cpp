// Workbooks through the scan-and-index job: generated spreadsheets in a root folder, the
// real embedding client against the stand-in model server, and what ends up in the
// documents and chunks tables.
#include <gmock/gmock.h>
#include <gtest/gtest.h>


#include "core/index/scan.hpp"
#include "core/store/settings.hpp"
#include "tests/support/compound_writer.hpp"
#include "tests/support/hostile_documents.hpp"
#include "tests/support/library_rows.hpp"
#include "tests/support/matchers.hpp"
#include "tests/support/sheet_builders.hpp"
#include "tests/support/standin_scan.hpp"

namespace tavro {
namespace {

using ::testing::ElementsAre;
using testing::Succeeds;

class SheetScan : public testing::StandinScanTest {
 protected:
  ServiceResult<void> run() { return scan_and_index(library_.service, EventSink(), {}); }

  // "heading path | text | locator" of every chunk of the document, in order.
  std::vector<std::string> chunks(std::string_view rel) {
    return chunk_column(rel, "c.heading_path || ' | ' || c.text || ' | ' || c.locator_json");
  }
};

Bytes staff_xlsx() {
  return testing::xlsx_of_rows({{"Personal", {{"Namn", "Ålder"}, {"Eva", "41"}, {"Per", "37"}}}});
}

// The same rows as an XLS file: LABEL cells of Latin-1 text in a compound file.
Bytes staff_xls() {
  using testing::operator+;
  const auto label = [](std::uint16_t row, std::uint16_t column, const std::string& latin1) {
    return testing::biff_record(
        0x0204, testing::biff_cell(row, column, 0) +
                    testing::le16(static_cast<std::uint16_t>(latin1.size())) + Bytes{0} +
                    Bytes(latin1.begin(), latin1.end()));
  };
  testing::XlsBook book;
  book.sheets = {{"Personal", 0,
                  label(0, 0, "Namn") + label(0, 1, "\xC5lder") + label(1, 0, "Eva") +
                      label(1, 1, "41") + label(2, 0, "Per") + label(2, 1, "37")}};
  return testing::write_compound_file({{"/Workbook", testing::build_xls_stream(book)}});
}

TEST_F(SheetScan, WorkbooksAreIndexedWithSheetsAsHeadingsAndRowsAsLines) {
  write("personal.xlsx", staff_xlsx());
  write("personal.xls", staff_xls());
  write("gammal.xls", staff_xlsx());  // an XLSX under an XLS name is read as XLSX
  write("lager.ods",
        testing::build_ods("<table:table table:name=\"Lager\"><table:table-row>"
                           "<table:table-cell><text:p>Skruvar i lådan</text:p></table:table-cell>"
                           "</table:table-row></table:table>"));
  write("trasig.xlsx", Bytes{'b', 'a', 'r', 'a', ' ', 't', 'e', 'x', 't'});
  ASSERT_THAT(run(), Succeeds());

  const auto staff_chunks = ElementsAre(
      R"(Personal | Namn: Eva; Ålder: 41
Namn: Per; Ålder: 37 | {"line_end":3,"line_start":2,"ocr":false,"page":null,"paragraphs":false,"vision":false})");
  for (const char* file : {"personal.xlsx", "personal.xls", "gammal.xls"}) {
    SCOPED_TRACE(file);
    const auto row = rows_.document(file);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->status, "indexed");
    EXPECT_THAT(chunks(file), staff_chunks);
  }
  EXPECT_EQ(rows_.document("lager.ods")->status, "indexed");
  EXPECT_THAT(
      chunks("lager.ods"),
      ElementsAre(
          R"(Lager | Skruvar i lådan | {"line_end":1,"line_start":1,"ocr":false,"page":null,"paragraphs":false,"vision":false})"));
  const auto damaged = rows_.document("trasig.xlsx");
  EXPECT_EQ(damaged->status, "error");
  EXPECT_EQ(damaged->error,
            "dokumentet kan inte läsas: kalkylbladet kan inte läsas (skadat eller "
            "lösenordsskyddat): Cannot detect file format");
}

TEST_F(SheetScan, ARowRefusedForItsMediaTypeIsIndexedAtTheNextScan) {
  const Bytes bytes = staff_xls();
  write("gammal.xls", bytes);
  {
    Store store = library_.open();
    const std::int64_t source = current_source(store).value();
    ASSERT_TRUE(store.db().execute(
        "INSERT INTO documents(source_id, rel_path, media_type, size, mtime, status, error) "
        "VALUES (?1, 'gammal.xls', 'application/vnd.ms-excel', ?2, ?3, 'error', "
        "'mediatypen application/vnd.ms-excel stöds inte')",
        source, static_cast<std::int64_t>(bytes.size()), MTIME * 1000));
  }
  ASSERT_THAT(run(), Succeeds());
  const auto row = rows_.document("gammal.xls");
  EXPECT_EQ(row->status, "indexed");
  EXPECT_EQ(row->title, "gammal");
  EXPECT_EQ(chunks("gammal.xls").size(), 1u);
}

// A workbook whose first row alone passes the character limit gives no block; the
// reader's note is not stored with the document, so its reason carries it, where it read
// only that the document held no text.
TEST_F(SheetScan, AWorkbookStoppedBeforeItsFirstBlockKeepsItsNoteInTheReason) {
  write("stor.xlsx", testing::xlsx_of_one_shared_string(1 << 20, 12));
  write("tom.xlsx", testing::xlsx_of_rows({{"Blad1", {}}}));
  ASSERT_THAT(run(), Succeeds());
  const auto large = rows_.document("stor.xlsx");
  EXPECT_EQ(large->status, "unsupported");
  EXPECT_EQ(large->error,
            "dokumentet innehåller ingen läsbar text (arbetsboken är mycket stor; resten "
            "lästes inte)");
  const auto empty = rows_.document("tom.xlsx");
  EXPECT_EQ(empty->status, "unsupported");
  EXPECT_EQ(empty->error, "dokumentet innehåller ingen läsbar text");
}

}  // namespace
}  // namespace tavro
