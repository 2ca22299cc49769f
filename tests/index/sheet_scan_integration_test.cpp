// Workbooks through the scan-and-index job: generated spreadsheets in a root folder, the
// real embedding client against the stand-in model server, and what ends up in the
// documents and chunks tables.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/embedding_profiles.hpp"
#include "core/index/scan.hpp"
#include "core/runtime/server.hpp"
#include "core/service/local_engine.hpp"
#include "core/settings.hpp"
#include "tests/support/compound_writer.hpp"
#include "tests/support/library.hpp"
#include "tests/support/library_rows.hpp"
#include "tests/support/matchers.hpp"
#include "tests/support/sheet_builders.hpp"
#include "tests/support/standin.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavro {
namespace {

using ::testing::ElementsAre;
using testing::Succeeds;

constexpr std::int64_t MTIME = 1'700'000'000;

class SheetScan : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    standin_ = new testing::StandinServer;
    auto started = start_server(standin_->params(false), false);
    ASSERT_TRUE(started) << started.error().text();
    process_ = new ServerProcess(std::move(*started));
  }
  static void TearDownTestSuite() {
    delete process_;
    delete standin_;
  }

  void SetUp() override {
    library_.engine->set_embedding_client(std::make_shared<ServerEmbeddingClient>(
        process_->port(), process_->api_key(), default_embedding_profile()));
    std::filesystem::create_directory(root());
    ASSERT_THAT(set_root_folder(library_.service, root()), Succeeds());
  }

  std::filesystem::path root() const { return folder_ / "rot"; }
  void write(const std::string& rel, const Bytes& bytes) {
    std::ofstream(root() / rel, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    const timespec times[2] = {{0, UTIME_OMIT}, {MTIME, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root() / rel).c_str(), times, 0), 0);
  }
  ServiceResult<void> run() { return scan_and_index(library_.service, EventSink(), {}); }

  // "heading path | text | locator" of every chunk of the document, in order.
  std::vector<std::string> chunks(std::string_view rel) {
    Store store = library_.open();
    auto stmt = store.db()
                    .prepare(
                        "SELECT c.heading_path, c.text, c.locator_json FROM chunks c JOIN "
                        "documents d ON d.id = c.document_id WHERE d.rel_path = ?1 ORDER BY "
                        "c.ordinal")
                    .value();
    stmt.bind(1, rel);
    std::vector<std::string> out;
    while (stmt.step().value()) {
      out.push_back(stmt.column_text(0) + " | " + stmt.column_text(1) + " | " +
                    stmt.column_text(2));
    }
    return out;
  }

  static inline testing::StandinServer* standin_ = nullptr;
  static inline ServerProcess* process_ = nullptr;

  testing::TempDir folder_;
  testing::TestLibrary library_{std::chrono::milliseconds(0)};
  testing::LibraryRows rows_{library_.service};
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
  testing::XlsSpec spec;
  spec.sheets = {{"Personal", 0,
                  label(0, 0, "Namn") + label(0, 1, "\xC5lder") + label(1, 0, "Eva") +
                      label(1, 1, "41") + label(2, 0, "Per") + label(2, 1, "37")}};
  return testing::write_compound_file({{"/Workbook", testing::build_xls_stream(spec)}});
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

}  // namespace
}  // namespace tavro
