/*
 * Drives the document commands source_detail, list_document_changes, answer_is_stale,
 * open_original and open_data_dir through a PageCaller, which takes a command name and JSON
 * argument text and returns an answer with ok and text. Most tests seed a library by writing rows
 * straight into its database, then compare the command's JSON reply. open_original runs against a
 * temporary root holding a file, a subfolder and a symlink pointing out of the root. The recorded
 * seams show which paths were actually handed on to be opened.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "tests/shell/commands/page_caller.hpp"
#include "tests/support/failing_looks.hpp"
#include "tests/support/matchers.hpp"

namespace tavro::shell {
namespace {

using testing::err;
using testing::ok;
using testing::Succeeds;

// Two documents with a chunk each and one answer citing both, as stored by asking.
void seed_library(const testing::TestLibrary& library) {
  // The rows give one chunk per locator shape: a full line locator, a page locator with OCR and
  // vision, an empty object, text that is not JSON, members of wrong type or out of range, and an
  // array. Document 2 has a NULL hash.
  Store store = library.open();
  ASSERT_THAT(store.db().execute_batch(R"(
    INSERT INTO sources(id, root_path) VALUES (1, '/rot');
    INSERT INTO documents(id, source_id, rel_path, title, media_type, status, hash) VALUES
      (1, 1, 'a.md', 'Ett', 'text/markdown', 'indexed', 'h1'),
      (2, 1, 'b.pdf', 'Två', 'application/pdf', 'indexed', NULL);
    INSERT INTO chunks(id, document_id, ordinal, text, locator_json, heading_path) VALUES
      (10, 1, 0, 'Första "stycket"', '{"line_start":2,"line_end":5,"page":null,"paragraphs":true,"ocr":false,"vision":false}', 'Rubrik > Under'),
      (11, 2, 0, 'Sida', '{"line_start":0,"line_end":0,"page":3,"paragraphs":false,"ocr":true,"vision":true}', ''),
      (12, 2, 1, 'Tom', '{}', ''),
      (13, 2, 2, 'Trasig', 'inte json', ''),
      (14, 2, 3, 'Fel typer', '{"line_start":-1,"line_end":4294967296,"page":"3","ocr":1}', ''),
      (15, 2, 4, 'Lista', '[1,2]', '');
    INSERT INTO conversations(id) VALUES (1);
    INSERT INTO messages(id, conversation_id, role, text) VALUES
      (1, 1, 'user', 'Fråga'), (2, 1, 'assistant', 'Svar'), (3, 1, 'assistant', 'Direkt');
    INSERT INTO message_sources(message_id, chunk_id, document_hash, label) VALUES
      (2, 10, 'h1', 'S1');
  )"),
              Succeeds());
}

// For chunks 10 and 11 the locator members are copied into the reply, along with the document's
// path, title and status and its hash as version. A NULL hash comes back as an empty version.
TEST(SourceDetail, PassageWithTheLocatorOrItsDefaults) {
  testing::PageCaller page;
  seed_library(page.library);
  struct Case {
    std::int64_t chunk;
    const char* json;
  };
  const Case cases[] = {
      {10,
       R"({"chunk_id":10,"document_id":1,"rel_path":"a.md","title":"Ett","heading_path":"Rubrik > Under","text":"Första \"stycket\"","line_start":2,"line_end":5,"page":null,"paragraphs":true,"ocr":false,"vision":false,"document_status":"indexed","version":"h1"})"},
      {11,
       R"({"chunk_id":11,"document_id":2,"rel_path":"b.pdf","title":"Två","heading_path":"","text":"Sida","line_start":0,"line_end":0,"page":3,"paragraphs":false,"ocr":true,"vision":true,"document_status":"indexed","version":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chunk);
    // The reply is compared as exact compact text, so member order and the escaping of the quotes
    // in the chunk text both matter.
    EXPECT_EQ(page.call("source_detail", "{\"chunkId\":" + std::to_string(c.chunk) + "}"),
              ok(c.json));
  }
  // "{}", text that is no JSON, wrong member types and a non-object all give defaults.
  for (int chunk : {12, 13, 14, 15}) {
    SCOPED_TRACE(chunk);
    // Chunk 14 shows that out-of-range line numbers such as -1 and 4294967296, a string page and a
    // numeric ocr also give these defaults.
    const auto answer = page.call("source_detail", "{\"chunkId\":" + std::to_string(chunk) + "}");
    ASSERT_TRUE(answer.ok) << answer.text;
    const auto passage = nlohmann::json::parse(answer.text);
    EXPECT_EQ(passage["line_start"], 0);
    EXPECT_EQ(passage["line_end"], 0);
    EXPECT_TRUE(passage["page"].is_null());
    EXPECT_EQ(passage["paragraphs"], false);
    EXPECT_EQ(passage["ocr"], false);
    EXPECT_EQ(passage["vision"], false);
  }
  // A chunk deleted by a rescan is no error.
  EXPECT_EQ(page.call("source_detail", R"({"chunkId":999})"), ok("null"));
  // A chunkId that is not a whole number is an argument error, unlike an unknown id, which answers
  // null.
  EXPECT_FALSE(page.call("source_detail", R"({"chunkId":12.5})").ok);
  EXPECT_FALSE(page.call("source_detail", R"({"chunkId":"12"})").ok);
}

// since -1 asks for the whole list: full is true, rows holds both documents, and mark is returned
// for the next call. Asking again from that mark after document 1 is deleted gives full false, no
// rows, the removed id 1, and a larger mark.
TEST(ListDocumentChanges, TheWholeListFirstThenOnlyWhatChanged) {
  testing::PageCaller page;
  seed_library(page.library);
  const auto first = page.call("list_document_changes", R"({"since":-1})");
  ASSERT_TRUE(first.ok) << first.text;
  const auto whole = nlohmann::json::parse(first.text);
  EXPECT_EQ(whole["full"], true);
  EXPECT_EQ(whole["rows"].size(), 2u);
  EXPECT_EQ(whole["removed"], nlohmann::json::array());

  {
    Store store = page.library.open();
    ASSERT_THAT(store.db().execute_batch("DELETE FROM documents WHERE id = 1"), Succeeds());
  }
  // The previous reply's mark is passed back unchanged as the next since.
  const auto since = nlohmann::json{{"since", whole["mark"]}}.dump();
  const auto later = page.call("list_document_changes", since);
  ASSERT_TRUE(later.ok) << later.text;
  const auto delta = nlohmann::json::parse(later.text);
  EXPECT_EQ(delta["full"], false);
  EXPECT_EQ(delta["rows"], nlohmann::json::array());
  EXPECT_EQ(delta["removed"], nlohmann::json::array({1}));
  EXPECT_GT(delta["mark"].get<std::int64_t>(), whole["mark"].get<std::int64_t>());

  // since is required and must be an integer, so null is refused.
  EXPECT_EQ(page.call("list_document_changes"),
            err("kommandot list_document_changes saknar argumentet since"));
  EXPECT_FALSE(page.call("list_document_changes", R"({"since":null})").ok);
}

// Message 2 cites chunk 10 with hash h1, and it is stale once its document's current hash differs,
// once the document is an orphan, or after clear_index. Message 3 cites nothing, and an unknown
// message id answers false rather than an error.
TEST(AnswerIsStale, AnswersRestOnTheDocumentsAsTheyWere) {
  testing::PageCaller page;
  seed_library(page.library);
  const auto stale = [&](int message) {
    return page.call("answer_is_stale", "{\"messageId\":" + std::to_string(message) + "}");
  };
  EXPECT_EQ(stale(2), ok("false"));
  EXPECT_EQ(stale(3), ok("false")) << "no sources";
  EXPECT_EQ(stale(404), ok("false")) << "no such message";

  {
    Store store = page.library.open();
    // Changing the hash makes the document differ from the h1 recorded with the citation.
    ASSERT_THAT(store.db().execute("UPDATE documents SET hash = 'h1b' WHERE id = 1"), Succeeds());
  }
  EXPECT_EQ(stale(2), ok("true"));
  {
    Store store = page.library.open();
    ASSERT_THAT(
        store.db().execute("UPDATE documents SET hash = 'h1', status = 'orphan' WHERE id = 1"),
        Succeeds());
  }
  EXPECT_EQ(stale(2), ok("true")) << "an orphan's hash does not count";
  {
    Store store = page.library.open();
    ASSERT_THAT(store.db().execute("UPDATE documents SET status = 'indexed' WHERE id = 1"),
                Succeeds());
  }
  // Restoring both hash and status makes the answer current again, so staleness follows the
  // documents as they are at each call.
  EXPECT_EQ(stale(2), ok("false"));
  EXPECT_EQ(page.call("clear_index"), ok("null"));
  EXPECT_EQ(stale(2), ok("true")) << "after clear_index every answer with sources is stale";
}

// outer holds the root rot with a.txt and an empty folder mapp, a file ute.txt outside the root,
// and länk.txt inside the root linking to ute.txt. SetUp chooses rot as the root. outer is
// declared before page, so the folders are made before the PageCaller and are removed after it.
class OpenOriginal : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(outer / "rot" / "mapp");
    std::ofstream(outer / "rot" / "a.txt") << "a";
    std::ofstream(outer / "ute.txt") << "ute";
    std::filesystem::create_symlink(outer / "ute.txt", outer / "rot" / "länk.txt");
    nlohmann::json choose = {{"path", (outer / "rot").string()}};
    ASSERT_EQ(page.call("choose_root", choose.dump()), ok("null"));
  }
  // Builds the relPath argument with nlohmann::json, so quotes and non-ASCII names are encoded as
  // JSON.
  shell::CommandAnswer open(const std::string& rel) {
    return page.call("open_original", nlohmann::json({{"relPath", rel}}).dump());
  }
  // Reads the opener's record under the seams' mutex and returns a copy.
  std::vector<std::filesystem::path> opened() {
    std::lock_guard lock(page.seams->mutex);
    return page.seams->opened;
  }

  testing::TempDir outer;
  testing::PageCaller page;
};

// A path that canonicalizes to a regular file inside the root is opened by its canonical path, so
// mapp/../a.txt opens the same file a second time. An escape with .., a symlink leading out, a
// folder, the empty path and an absolute path all give the outside message. A missing file gives
// the missing message, and so does ../rot2/a.txt, which does not exist.
TEST_F(OpenOriginal, OpensOnlyRegularFilesUnderTheRoot) {
  const auto root = std::filesystem::canonical(outer / "rot");
  EXPECT_EQ(open("a.txt"), ok("null"));
  EXPECT_EQ(open("mapp/../a.txt"), ok("null"));
  EXPECT_THAT(opened(), ::testing::ElementsAre(root / "a.txt", root / "a.txt"));

  const std::string outside = "filen ligger utanför rotmappen";
  struct Case {
    const char* rel;
    std::string reply;
  };
  const Case cases[] = {
      {"../ute.txt", outside},
      {"länk.txt", outside},
      {"mapp", outside},
      {"", outside},
      {"/etc/passwd", outside},
      {"borta.txt", "filen finns inte längre"},
      {"../rot2/a.txt", "filen finns inte längre"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(open(c.rel), err(c.reply));
  }
  // Only the two accepted calls reached the opener.
  EXPECT_EQ(opened().size(), 2u);
}

// The opener's error text is passed through as the command's error. Once the root is renamed away,
// the unreadable root is reported instead.
TEST_F(OpenOriginal, ReportsTheRootAndTheFileManagerFailing) {
  {
    std::lock_guard lock(page.seams->mutex);
    page.seams->open_error = "xdg-open saknas";
  }
  EXPECT_EQ(open("a.txt"), err("xdg-open saknas"));
  std::filesystem::rename(outer / "rot", outer / "flyttad");
  EXPECT_EQ(open("a.txt"), err("rotmappen kan inte läsas: filen eller mappen finns inte"));
}

// The look at the file to open failing: a shortage of this process is no answer about
// the file, any other failure keeps the file from being opened as before.
TEST_F(OpenOriginal, AFileThisProcessLackedTheResourcesToLookAtIsNoAnswer) {
  const auto file = std::filesystem::canonical(outer / "rot") / "a.txt";
  struct Case {
    int code;
    std::string reply;
  };
  // ENOMEM and EMFILE give a message naming the shortage and its error code and saying nothing
  // changed. EIO falls back to the outside message.
  const Case cases[] = {
      {ENOMEM,
       "programmet har slut på resurser just nu: slut på minne (felkod 12); inget ändrades, "
       "försök igen om en stund"},
      {EMFILE,
       "programmet har slut på resurser just nu: för många öppna filer (felkod 24); inget "
       "ändrades, försök igen om en stund"},
      {EIO, "filen ligger utanför rotmappen"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    testing::FailingLooks looks;
    looks.fail(file, c.code);
    EXPECT_EQ(open("a.txt"), err(c.reply));
  }
  // None of the failed looks led to an open.
  EXPECT_TRUE(opened().empty());
}

// Without a chosen root, open_original refuses with the no-root message. open_data_dir needs no
// root and opens the library's data folder.
TEST(OpenDataDir, OpensTheFolderOfTheLibrary) {
  testing::PageCaller page;
  EXPECT_EQ(page.call("open_original", R"({"relPath":"a.txt"})"), err("ingen rotmapp är vald"));
  EXPECT_EQ(page.call("open_data_dir"), ok("null"));
  std::lock_guard lock(page.seams->mutex);
  EXPECT_THAT(page.seams->opened, ::testing::ElementsAre(page.library.data.path()));
}

}  // namespace
}  // namespace tavro::shell
