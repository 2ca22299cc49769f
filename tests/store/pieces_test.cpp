#include "core/store/pieces.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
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

// A writer on another connection that asks for the lock while a piece holds it gets it
// in the pause after that piece, though the next piece holds the lock past its busy
// timeout. Its ask is placed: the first piece lets go 260 ms after it, inside the longest
// pause (20 ms) and far from the moments SQLite's own busy handler would look (228 and
// 328 ms after the first try), so only a busy wait that looks every millisecond sees
// the lock free, and does every time.
TEST(WriteInPieces, AnotherWriterGetsTheLockBetweenPieces) {
  testing::TestLibrary library;
  Store bulk = library.open();
  ASSERT_THAT(bulk.db().execute_batch("CREATE TABLE t(n INTEGER)"), Succeeds());
  Store other = library.open();
  other.db().set_busy_timeout(500);

  std::mutex mutex;
  std::condition_variable changed;
  bool go = false;
  std::optional<std::chrono::steady_clock::time_point> asked;
  std::atomic<bool> written{false};
  std::thread writer([&] {
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return go; });
      asked = std::chrono::steady_clock::now();
    }
    changed.notify_all();
    EXPECT_THAT(other.db().execute("INSERT INTO t VALUES (1)"), Succeeds());
    written = true;
  });

  int pieces = 0;
  EXPECT_THAT(write_in_pieces(bulk.db(),
                              [&](std::int64_t) -> LibraryResult<bool> {
                                if (++pieces == 1) {
                                  std::unique_lock lock(mutex);
                                  go = true;
                                  changed.notify_all();
                                  changed.wait(lock, [&] { return asked.has_value(); });
                                  const auto release = *asked + 260ms;
                                  lock.unlock();
                                  std::this_thread::sleep_until(release);
                                  return true;
                                }
                                // Past the writer's busy timeout, unless it wrote in the
                                // pause.
                                if (!written) std::this_thread::sleep_for(600ms);
                                return false;
                              }),
              Succeeds());
  writer.join();
  EXPECT_TRUE(written);
  EXPECT_EQ(pieces, 2);
}

}  // namespace
}  // namespace tavro
