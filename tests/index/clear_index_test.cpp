#include "core/index/clear_index.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/index/documents.hpp"
#include "core/index/scan.hpp"
#include "tests/support/library.hpp"
#include "tests/support/library_rows.hpp"
#include "tests/support/matchers.hpp"

namespace tavro {
namespace {

using testing::Succeeds;

// A library of `documents` indexed documents with two chunks each, every tenth chunk
// cited by a stored answer, under a root folder that is empty on disk.
class ClearIndexTest : public ::testing::Test {
 protected:
  void fill(int documents) {
    std::filesystem::create_directory(root_);
    Store store = library_.open();
    ASSERT_THAT(store.db().execute("INSERT INTO sources(id, root_path, last_scan) "
                                   "VALUES (1, ?1, 1700000000)",
                                   root_.native()),
                Succeeds());
    ASSERT_THAT(store.db().execute(
                    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
                    "INSERT INTO documents(id, source_id, rel_path, status, hash) "
                    "SELECT i, 1, 'd' || i || '.txt', 'indexed', 'h' || i FROM n",
                    documents),
                Succeeds());
    ASSERT_THAT(
        store.db().execute_batch("INSERT INTO chunks(document_id, ordinal, text) "
                                 "  SELECT id, 0, 'avtal om hyra ' || id FROM documents;"
                                 "INSERT INTO chunks(document_id, ordinal, text) "
                                 "  SELECT id, 1, 'möte om budget ' || id FROM documents;"
                                 "INSERT INTO conversations(id) VALUES (1);"
                                 "INSERT INTO messages(id, conversation_id, role, text) "
                                 "  VALUES (1, 1, 'assistant', 'svar');"
                                 "INSERT INTO message_sources(message_id, chunk_id, label) "
                                 "  SELECT 1, id, 'S' || id FROM chunks WHERE id % 10 = 0;"),
        Succeeds());
  }

  std::int64_t count(const char* sql) const { return rows_.count(sql); }
  std::string integrity() const {
    Store store = library_.open();
    auto check = store.db().prepare("PRAGMA integrity_check");
    return check && check->step().value_or(false) ? check->column_text(0) : "not read";
  }

  // What a user could see of a clear ended midway: whole documents, fewer of them, the
  // mark still there, the file sound.
  void expect_whole_and_marked(int documents) {
    EXPECT_EQ(integrity(), "ok");
    Store store = library_.open();
    EXPECT_EQ(is_clearing_index(store).value_or(false), true);
    const auto left = count("SELECT COUNT(*) FROM documents");
    EXPECT_LT(left, documents);
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunks"), 2 * left) << "no document lost half its chunks";
    EXPECT_EQ(count("SELECT COUNT(*) FROM sources WHERE last_scan IS NULL"), 1);
  }

  // The next scan finishes the clear before it lists the (empty) root.
  void expect_next_scan_finishes() {
    EXPECT_THAT(scan_and_index(library_.service, EventSink{}), Succeeds());
    EXPECT_EQ(count("SELECT COUNT(*) FROM documents"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunks"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM message_sources WHERE chunk_id IS NOT NULL"), 0);
    EXPECT_EQ(integrity(), "ok");
    Store store = library_.open();
    EXPECT_EQ(is_clearing_index(store).value_or(true), false);
    EXPECT_FALSE(library_.service.job_busy.load() || library_.service.clearing_index.load());
  }

  testing::TestLibrary library_{std::chrono::milliseconds(0)};
  const testing::LibraryRows rows_{library_.service};
  const std::filesystem::path root_ = library_.data / "rot";
};

TEST_F(ClearIndexTest, DeletesEveryDocumentInPiecesAndLeavesNoMark) {
  fill(3000);
  ASSERT_THAT(clear_index(library_.service), Succeeds());
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_sources WHERE chunk_id IS NULL"), 600);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sources WHERE last_scan IS NULL"), 1);
  Store store = library_.open();
  EXPECT_EQ(is_clearing_index(store).value_or(true), false);
}

// A piece that fails (here a trigger; a full disk or a lock held past the busy timeout
// in use) ends the clear midway: the pieces before it stay, the library is whole, and
// the next scan finishes what was begun.
TEST_F(ClearIndexTest, EndedMidwayIsFinishedByTheNextScan) {
  fill(2000);
  {
    Store store = library_.open();
    ASSERT_THAT(store.db().execute_batch("CREATE TRIGGER stop BEFORE DELETE ON documents "
                                         "WHEN old.id = 1500 BEGIN SELECT RAISE(ABORT, 'stopp'); "
                                         "END;"),
                Succeeds());
  }
  EXPECT_THAT(clear_index(library_.service), testing::HasErrorText(::testing::HasSubstr("stopp")));
  expect_whole_and_marked(2000);
  EXPECT_GT(count("SELECT COUNT(*) FROM documents"), 0);
  {
    Store store = library_.open();
    ASSERT_THAT(store.db().execute_batch("DROP TRIGGER stop"), Succeeds());
  }
  expect_next_scan_finishes();
}

// The process killed while it clears: every committed piece stays, nothing is half
// written, and the restarted program's next scan completes the clear.
TEST_F(ClearIndexTest, KilledMidwayIsFinishedByTheNextScan) {
  constexpr int DOCUMENTS = 40000;
  fill(DOCUMENTS);
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // A program of its own on the same library file.
    auto engine = std::make_shared<testing::FakeEngine>();
    Service service(library_.service.db_path, engine);
    (void)clear_index(service);
    _exit(0);
  }
  // Killed once some pieces are in, long before the last.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (count("SELECT COUNT(*) FROM documents") > DOCUMENTS - 2000 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the clear ended before it was killed";
  expect_whole_and_marked(DOCUMENTS);
  expect_next_scan_finishes();
}

}  // namespace
}  // namespace tavro
