// Pages, messages and RTF documents through the scan-and-index job, with the real
// embedding client against the stand-in model server.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/index/folder_rules.hpp"
#include "core/index/scan.hpp"
#include "core/runtime/server.hpp"
#include "core/service/local_engine.hpp"
#include "tests/support/failing_folders.hpp"
#include "tests/support/fake_engine.hpp"
#include "tests/support/library.hpp"
#include "tests/support/library_rows.hpp"
#include "tests/support/matchers.hpp"
#include "tests/support/recording_app.hpp"
#include "tests/support/recording_sleeper.hpp"
#include "tests/support/scripted_files.hpp"
#include "tests/support/standin.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavro {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::Succeeds;

// An HTML page with a title element, h1 and h2 headings, a list and a table; its title is expected
// from the title element and its one chunk under "Start".
const std::string PAGE =
    "<html><head><title>Pumpens handbok</title></head><body><h1>Start</h1>"
    "<p>Tryck på den gröna knappen.</p><h2>Underhåll</h2><ul><li>Byt filtret varje vår.</li>"
    "</ul><table><tr><th>Del</th><th>Pris</th></tr><tr><td>Filter</td><td>90 kr</td></tr>"
    "</table></body></html>";
// A plain-text message with CRLF line ends; its Subject is expected both as the title and as the
// heading of its only chunk.
const std::string PLAIN_MESSAGE =
    "From: Eva Ek <eva@example.se>\r\nTo: per@example.se\r\nSubject: Mötet på torsdag\r\n"
    "Date: Tue, 5 Mar 2024 09:07:00 +0100\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
    "Mötet flyttas till torsdag klockan tio.\r\n";
// A message with an HTML body and no To or Date; its title and heading are expected from Subject,
// not from the h2 in the body.
const std::string HTML_MESSAGE =
    "From: kansliet@example.se\r\nSubject: Nyhetsbrev\r\n"
    "Content-Type: text/html; charset=utf-8\r\n\r\n"
    "<h2>Semester</h2><p>Kontoret är stängt i juli.</p>\r\n";
// RTF with a font table, a style sheet naming s1 and s2 as headings, and paragraphs in those
// styles; the first s1 paragraph, "Avtal", is expected as title and heading path.
const std::string RTF =
    "{\\rtf1\\ansi\\ansicpg1252{\\fonttbl{\\f0 Arial;}}{\\stylesheet{\\s1 heading 1;}"
    "{\\s2 heading 2;}}\\pard\\s1 Avtal\\par\\pard\\s2 Hyra\\par\\pard Hyran \\'e4r 500 "
    "kronor i m\\'e5naden.\\par}";

class MarkupScan : public ::testing::Test {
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

  // Each test's engine gets a new embedding client aimed at the shared process's port and key; the
  // root is then created and chosen, so files written later are inside the scanned folder.
  void SetUp() override {
    library_.engine->set_embedding_client(std::make_shared<ServerEmbeddingClient>(
        process_->port(), process_->api_key(), default_embedding_profile()));
    std::filesystem::create_directory(root());
    ASSERT_THAT(set_root_folder(library_.service, root()), Succeeds());
  }

  std::filesystem::path root() const { return folder_ / "rot"; }
  // Writes raw bytes over any earlier content, then sets the modification time to 1'700'000'000
  // seconds, with UTIME_OMIT leaving the access time as it is. The fixed time lets a test store a
  // row whose mtime, 1'700'000'000'000 in milliseconds, matches the file.
  void write(const std::string& rel, std::string_view text) {
    std::ofstream(root() / rel, std::ios::binary | std::ios::trunc) << text;
    const timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root() / rel).c_str(), times, 0), 0);
  }
  // One scan-and-index pass through the fixture's sink and seams.
  ServiceResult<void> run() { return scan_and_index(library_.service, sink_, seams_); }
  // The heading paths of a document's chunks, in chunk order.
  std::vector<std::string> heading_paths(std::string_view rel) {
    std::vector<std::string> out;
    auto store = library_.open();
    auto statement = store.db().prepare(
        "SELECT c.heading_path FROM chunks c JOIN documents d ON d.id = c.document_id "
        "WHERE d.rel_path = ?1 ORDER BY c.ordinal");
    // A failed prepare is recorded as a test failure and gives an empty list instead of
    // dereferencing an empty statement.
    EXPECT_TRUE(statement.has_value());
    if (!statement) return out;
    statement->bind(1, rel);
    while (statement->step().value_or(false)) out.push_back(statement->column_text(0));
    return out;
  }

  // Static so every test reuses the suite's one server; inline allows the definition inside the
  // class.
  static inline testing::StandinServer* standin_ = nullptr;
  static inline ServerProcess* process_ = nullptr;

  // Members are built in declaration order: the temp folder, the library, rows_ reading through
  // the library's service, and seams_ last because it uses sleeper_ and takes the addresses of
  // files_ and folders_.
  testing::TempDir folder_;
  testing::TestLibrary library_{0ms};
  testing::LibraryRows rows_{library_.service};
  std::shared_ptr<testing::RecordingApp> app_ = std::make_shared<testing::RecordingApp>();
  EventSink sink_{app_};
  testing::ScriptedFiles files_;
  testing::FailingFolders folders_;
  testing::RecordingSleeper sleeper_;
  JobSeams seams_{sleeper_.sleeper(), &files_, &folders_};
};

TEST_F(MarkupScan, PagesMessagesAndRtfDocumentsAreIndexedWithTitlesAndHeadings) {
  write("handbok.html", PAGE);
  write("mote.eml", PLAIN_MESSAGE);
  write("nyhetsbrev.eml", HTML_MESSAGE);
  write("avtal.rtf", RTF);
  // Plain text under an .rtf name, expected to end as an error row carrying the RTF reader's
  // message.
  write("trasig.rtf", "Det här är ingen RTF-fil.");
  ASSERT_THAT(run(), Succeeds());

  // Expected title per file; every one must also be indexed with at least one chunk.
  const struct {
    const char* file;
    const char* title;
  } indexed[] = {
      {"handbok.html", "Pumpens handbok"},
      {"mote.eml", "Mötet på torsdag"},
      {"nyhetsbrev.eml", "Nyhetsbrev"},
      {"avtal.rtf", "Avtal"},
  };
  for (const auto& c : indexed) {
    SCOPED_TRACE(c.file);
    const auto row = rows_.document(c.file);
    ASSERT_TRUE(row.has_value());
    // On failure the stored error text is printed, showing why the row was not indexed.
    EXPECT_EQ(row->status, "indexed") << row->error;
    EXPECT_EQ(row->title, c.title);
    EXPECT_GT(rows_.chunks_of(c.file), 0);
  }
  // The documents are short: each is one chunk, under its first heading.
  EXPECT_THAT(heading_paths("avtal.rtf"), ElementsAre("Avtal"));
  EXPECT_THAT(heading_paths("handbok.html"), ElementsAre("Start"));
  EXPECT_THAT(heading_paths("mote.eml"), ElementsAre("Mötet på torsdag"));
  EXPECT_THAT(heading_paths("nyhetsbrev.eml"), ElementsAre("Nyhetsbrev"));

  const auto broken = rows_.document("trasig.rtf");
  ASSERT_TRUE(broken.has_value());
  EXPECT_EQ(broken->status, "error");
  EXPECT_EQ(broken->error, "dokumentet kan inte läsas: filen är inte ett RTF-dokument");
}

// A library indexed by a build without these readers holds their files as errors; the
// next scan reads them although the files did not change.
TEST_F(MarkupScan, RowsRefusedForTheirMediaTypeAreReadByTheNextScan) {
  // One file per media type, each with text that its reader is expected to accept.
  const struct {
    const char* file;
    const char* media_type;
    std::string_view text;
  } cases[] = {
      {"sida.htm", "text/html", PAGE},
      {"brev.eml", "message/rfc822", PLAIN_MESSAGE},
      {"avtal.rtf", "application/rtf", RTF},
  };
  {
    // The store is opened in its own block, so it is out of scope before the scan runs.
    auto store = library_.open();
    const std::int64_t source = current_source(store).value();
    for (const auto& c : cases) {
      // The file is written before its row, so the row carries its exact size and the fixed mtime
      // set by write(), as if nothing had changed since a scan that refused the media type.
      write(c.file, c.text);
      ASSERT_TRUE(store.db().execute(
          "INSERT INTO documents(source_id, rel_path, media_type, size, mtime, status, error) "
          "VALUES (?1, ?2, ?3, ?4, ?5, 'error', ?6)",
          source, c.file, c.media_type, static_cast<std::int64_t>(c.text.size()),
          std::int64_t{1'700'000'000'000},
          "mediatypen " + std::string(c.media_type) + " stöds inte"));
    }
  }
  // With size and time matching, only the stored refusal can make the scan read these files again;
  // each must then be indexed with its error cleared.
  ASSERT_THAT(run(), Succeeds());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto row = rows_.document(c.file);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->status, "indexed") << row->error;
    EXPECT_EQ(row->error, "");
    EXPECT_GT(rows_.chunks_of(c.file), 0);
  }
}

}  // namespace
}  // namespace tavro
