#include "core/store/pieces.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <thread>

#include "tests/support/library.hpp"
#include "tests/support/matchers.hpp"

namespace tavro {
namespace {

using testing::Succeeds;
using namespace std::chrono_literals;

TEST(PieceSize, FollowsTheTimeOfEachPiece) {
  PieceSize size(64);
  size.took(1ms);
  EXPECT_EQ(size.rows(), 128) << "a quick piece doubles the next";
  size.took(PIECE_TARGET);
  EXPECT_EQ(size.rows(), 128) << "one near the target keeps its size";
  size.took(PIECE_TARGET * 8);
  EXPECT_EQ(size.rows(), 16) << "a slow one goes straight to the size that meets the target";
  for (int i = 0; i < 4; ++i) size.took(100s);
  EXPECT_EQ(size.rows(), 1) << "never below one row";
  for (int i = 0; i < 40; ++i) size.took(0ms);
  EXPECT_EQ(size.rows(), 4096) << "nor above its cap";
}

int count_commit(void* commits) {
  ++*static_cast<int*>(commits);
  return 0;
}

TEST(WriteInPieces, EachPieceIsAWriteOfItsOwnAndAFailureKeepsTheOnesBefore) {
  testing::TestLibrary library;
  Store store = library.open();
  Database& db = store.db();
  ASSERT_THAT(db.execute_batch("CREATE TABLE t(n INTEGER)"), Succeeds());
  int commits = 0;
  sqlite3_commit_hook(db.handle(), &count_commit, &commits);
  int pieces = 0;
  EXPECT_THAT(write_in_pieces(db,
                              [&](std::int64_t) -> LibraryResult<bool> {
                                TAVRO_TRY(db.execute("INSERT INTO t VALUES (?1)", ++pieces));
                                return pieces < 5;
                              }),
              Succeeds());
  EXPECT_EQ(pieces, 5);
  EXPECT_EQ(commits, 5);

  const auto failed = write_in_pieces(db, [&](std::int64_t) -> LibraryResult<bool> {
    TAVRO_TRY(db.execute("INSERT INTO t VALUES (?1)", ++pieces));
    if (pieces == 7) return std::unexpected(LibraryError(db.no_rows_error()));
    return true;
  });
  EXPECT_FALSE(failed.has_value());
  sqlite3_commit_hook(db.handle(), nullptr, nullptr);
  EXPECT_EQ(*db.query_int64("SELECT COUNT(*) FROM t"), 6) << "the failed piece is rolled back";
}

// A writer on another connection, whose busy timeout is far shorter than the whole
// change, gets the lock between two pieces every time it asks.
TEST(WriteInPieces, AnotherWriterGetsTheLockBetweenPieces) {
  testing::TestLibrary library;
  Store bulk = library.open();
  ASSERT_THAT(bulk.db().execute_batch("CREATE TABLE t(n INTEGER)"), Succeeds());
  std::atomic<bool> done{false};
  std::thread change([&] {
    int pieces = 0;
    EXPECT_THAT(write_in_pieces(bulk.db(),
                                [&](std::int64_t) -> LibraryResult<bool> {
                                  std::this_thread::sleep_for(20ms);  // a piece's work
                                  return ++pieces < 60;
                                }),
                Succeeds());
    done = true;
  });
  Store other = library.open();
  other.db().set_busy_timeout(500);
  int writes = 0;
  while (!done) {
    EXPECT_THAT(other.db().execute("INSERT INTO t VALUES (1)"), Succeeds());
    ++writes;
    std::this_thread::sleep_for(5ms);
  }
  change.join();
  EXPECT_GT(writes, 10);
}

}  // namespace
}  // namespace tavro
