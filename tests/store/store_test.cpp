#include "core/store/store.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <thread>

#include "core/service/service.hpp"
#include "core/store/schema.hpp"
#include "platform/errors/error_text.hpp"
#include "tests/support/descriptor_limit.hpp"
#include "tests/support/library.hpp"
#include "tests/support/matchers.hpp"
#include "tests/support/shortage.hpp"

namespace tavro {
namespace {

using testing::HasErrorText;
using testing::Succeeds;
using ::testing::UnorderedElementsAreArray;

class StoreTest : public ::testing::Test {
 protected:
  std::int64_t scalar(Store& store, const char* sql) { return *store.db().query_int64(sql); }

  std::vector<std::string> user_tables(Store& store) {
    auto stmt = *store.db().prepare(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
        "AND name NOT LIKE 'chunks_fts_%'");
    std::vector<std::string> names;
    while (*stmt.step()) names.push_back(stmt.column_text(0));
    return names;
  }

  // A raw connection, for preparing files in old or future states.
  Database raw() {
    auto db = Database::open(library_.service.db_path);
    EXPECT_TRUE(db.has_value());
    return std::move(*db);
  }

  testing::TestLibrary library_;
};

TEST_F(StoreTest, NewFileReceivesAllScriptsAndFifteenTables) {
  Store store = library_.open();
  EXPECT_EQ(scalar(store, "PRAGMA user_version"), 8);
  EXPECT_THAT(user_tables(store),
              UnorderedElementsAreArray<std::string>(
                  {"sources", "source_folders", "documents", "chunks", "chunks_fts",
                   "embedding_profiles", "embeddings", "conversations", "messages",
                   "message_sources", "settings", "memories", "turn_vectors", "answer_stats",
                   "document_changes"}));
  EXPECT_EQ(scalar(store, "PRAGMA foreign_keys"), 1);
  auto mode = *store.db().prepare("PRAGMA journal_mode");
  ASSERT_TRUE(*mode.step());
  EXPECT_EQ(mode.column_text(0), "wal");
  EXPECT_EQ(store.settle_time(), DEFAULT_SETTLE_TIME);
}

// A delete's cascades look up the rows that refer to the deleted one; each lookup must
// go through an index, or a delete of a few hundred chunks reads the whole citing table
// once per chunk while it holds the write lock.
TEST_F(StoreTest, CascadesFindTheReferringRowsByIndex) {
  Store store = library_.open();
  for (const char* lookup : {"UPDATE message_sources SET chunk_id = NULL WHERE chunk_id = 1",
                             "DELETE FROM turn_vectors WHERE message_id = 1",
                             "DELETE FROM message_sources WHERE message_id = 1",
                             "DELETE FROM chunks WHERE document_id = 1",
                             "DELETE FROM embeddings WHERE chunk_id = 1"}) {
    auto plan = *store.db().prepare(std::string("EXPLAIN QUERY PLAN ") + lookup);
    std::string details;
    while (*plan.step()) details += plan.column_text(3) + "; ";
    EXPECT_THAT(details, ::testing::HasSubstr(" USING ")) << lookup;
    EXPECT_THAT(details, ::testing::Not(::testing::HasSubstr("SCAN"))) << lookup;
  }
}

TEST_F(StoreTest, FileAtVersionTwoRunsOnlyTheLaterScripts) {
  {
    Database db = raw();
    ASSERT_TRUE(db.execute_batch(MIGRATIONS[0]));
    ASSERT_TRUE(db.execute_batch(MIGRATIONS[1]));
    ASSERT_TRUE(db.execute_batch(
        "INSERT INTO sources(root_path) VALUES ('/data'); PRAGMA user_version = 2;"));
  }
  // Scripts 1 and 2 would fail on a second run (their tables exist), so success here
  // shows they were skipped.
  Store store = library_.open();
  EXPECT_EQ(scalar(store, "PRAGMA user_version"), 8);
  EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM sources"), 1);
  EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM memories"), 0);
  EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM turn_vectors"), 0);
  EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM answer_stats"), 0);
  EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM document_changes"), 0);
}

TEST_F(StoreTest, FileFromNewerProgramIsRefusedAndLeftAlone) {
  { ASSERT_TRUE(raw().execute_batch("PRAGMA user_version = 9;")); }
  auto store = open_store(library_.service);
  EXPECT_THAT(store, HasErrorText("databasen har schemaversion 9 men den här versionen av appen "
                                  "stöder bara upp till 8"));
  EXPECT_EQ(*raw().query_int64("PRAGMA user_version"), 9);
  EXPECT_EQ(*raw().query_int64("SELECT COUNT(*) FROM sqlite_master"), 0);
}

TEST_F(StoreTest, FailedMigrationKeepsEarlierScripts) {
  {
    Database db = raw();
    ASSERT_TRUE(db.execute_batch(MIGRATIONS[0]));
    // Script 2 will collide with this column.
    ASSERT_TRUE(
        db.execute_batch("ALTER TABLE documents ADD COLUMN error TEXT; PRAGMA user_version = 1;"));
  }
  auto store = open_store(library_.service);
  ASSERT_FALSE(store.has_value());
  EXPECT_THAT(store.error().text(), ::testing::StartsWith("databasfel: "));
  EXPECT_EQ(*raw().query_int64("PRAGMA user_version"), 1);
}

TEST_F(StoreTest, TwoConnectionsMigratingAFreshFileAtOnceBothSucceed) {
  // The race is narrow, so run it on several fresh files.
  for (int round = 0; round < 20; ++round) {
    testing::TestLibrary fresh;
    std::barrier start(2);
    std::expected<Store, LibraryError> results[2] = {std::unexpected(LibraryError::NoRoot{}),
                                                     std::unexpected(LibraryError::NoRoot{})};
    std::thread threads[2];
    for (int i = 0; i < 2; ++i) {
      threads[i] = std::thread([&, i] {
        start.arrive_and_wait();
        results[i] = open_store(fresh.service);
      });
    }
    for (auto& t : threads) t.join();
    ASSERT_THAT(results[0], Succeeds());
    ASSERT_THAT(results[1], Succeeds());
    EXPECT_EQ(scalar(*results[0], "PRAGMA user_version"), 8);
  }
}

TEST_F(StoreTest, NoSourceMeansNoRoot) {
  Store store = library_.open();
  EXPECT_EQ(*first_source_id(store), std::nullopt);
  EXPECT_THAT(current_source(store), HasErrorText("ingen rotmapp är vald"));
}

TEST_F(StoreTest, SourceQueries) {
  Store store = library_.open();
  ASSERT_TRUE(store.db().execute_batch(
      "INSERT INTO sources(id, root_path) VALUES (1, '/root'), (2, '/annan');"));
  EXPECT_EQ(*first_source_id(store), 1);
  EXPECT_EQ(*current_source(store), 1);
  EXPECT_EQ(*source_root_path(store, 2), "/annan");
  EXPECT_THAT(source_root_path(store, 99), HasErrorText("databasfel: frågan gav ingen rad"));
}

// A transaction that reads before it writes must not fail with "database is locked"
// when another connection writes meanwhile: it holds the write lock from its start, so
// the other writer waits for it within the busy timeout.
TEST_F(StoreTest, AWriteTransactionThatReadsFirstMakesAnotherWriterWait) {
  Store first = library_.open();
  Store second = library_.open();
  auto transaction = Transaction::begin(first.db());
  ASSERT_THAT(transaction, Succeeds());
  EXPECT_EQ(scalar(first, "SELECT COUNT(*) FROM settings"), 0);

  std::atomic<bool> written{false};
  DbResult<void> other;
  std::thread writer([&] {
    other = second.db().execute("INSERT INTO settings(key, value) VALUES ('andra', '1')");
    written = true;
  });
  for (int i = 0; i < 30 && !written; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(written);  // waiting for the lock, not written beside the open transaction

  EXPECT_THAT(first.db().execute("INSERT INTO settings(key, value) VALUES ('första', '1')"),
              Succeeds());
  EXPECT_THAT(transaction->commit(), Succeeds());
  writer.join();
  EXPECT_THAT(other, Succeeds());
  EXPECT_EQ(scalar(first, "SELECT COUNT(*) FROM settings"), 2);
}

TEST(DbError, OnlyLockFailuresAreLockErrors) {
  EXPECT_TRUE(is_lock_error(DbError::Sqlite{5, "database is locked"}));
  EXPECT_TRUE(is_lock_error(DbError::Sqlite{5 | (2 << 8), "database is locked"}));  // snapshot
  EXPECT_TRUE(is_lock_error(DbError::Sqlite{6, "database table is locked"}));
  EXPECT_FALSE(is_lock_error(DbError::Sqlite{19, "UNIQUE constraint failed"}));
  EXPECT_FALSE(is_lock_error(DbError::SchemaTooNew{6, 5}));
}

// What SQLite reports when the disk is full, the file read-only, damaged or out of reach
// reaches the user in Swedish, and a full disk loses nothing: once there is room the
// same write succeeds.
TEST_F(StoreTest, FailuresAUserMeetsReadInSwedish) {
  {
    Store store = library_.open();
    // SQLite's page limit fails a write with the same SQLITE_FULL that a full disk gives.
    const auto pages = scalar(store, "PRAGMA page_count");
    ASSERT_THAT(store.db().execute_batch(fmt::format("PRAGMA max_page_count = {};", pages)),
                Succeeds());
    const std::string value(100'000, 'x');
    EXPECT_THAT(store.db().execute("INSERT INTO settings(key, value) VALUES ('stor', ?1)", value),
                HasErrorText("databasfel: disken är full"));
    ASSERT_THAT(store.db().execute_batch("PRAGMA max_page_count = 1073741823;"), Succeeds());
    EXPECT_THAT(store.db().execute("INSERT INTO settings(key, value) VALUES ('stor', ?1)", value),
                Succeeds());
  }
  {
    auto read_only = Database::open("file:" + library_.service.db_path.string() + "?mode=ro");
    ASSERT_THAT(read_only, Succeeds());
    EXPECT_THAT(read_only->execute("DELETE FROM settings"),
                HasErrorText("databasfel: databasfilen är skrivskyddad"));
  }
  EXPECT_THAT(Database::open(library_.service.db_path / "inuti.sqlite"),
              HasErrorText("databasfel: databasfilen kan inte öppnas: är inte en mapp"));

  testing::TestLibrary damaged;
  std::ofstream(damaged.service.db_path, std::ios::binary) << std::string(4096, 'z');
  EXPECT_THAT(open_store(damaged.service),
              HasErrorText("databasfel: filen är ingen databas, eller den är skadad"));
}

// The library's open is the first thing every operation does: this process short of
// the descriptors for the file, its write-ahead log or their index gets the shortage,
// on a fresh data folder and on a library in use alike, and the file is left as it was.
TEST(LibraryOpen, ShortOfDescriptorsIsAShortage) {
  for (const bool fresh : {true, false}) {
    testing::TestLibrary library;
    if (!fresh) {
      Store store = library.open();
      ASSERT_THAT(store.db().execute("INSERT INTO sources(root_path) VALUES ('/rot')"), Succeeds());
    }
    const auto open_report = [&] {
      const auto store = open_store(library.service);
      return store ? std::string("opened") : store.error().text();
    };
    // None for the file itself, one for it but none for the log, two for it and the log
    // but none for their index.
    for (const int free : {0, 1, 2}) {
      SCOPED_TRACE(::testing::Message() << (fresh ? "fresh" : "in use") << ", free " << free);
      EXPECT_EQ(testing::report_from_child(free, open_report),
                testing::shortage_text(std::errc::too_many_files_open));
    }
    // With the descriptors there the same open works, on the library as it was.
    EXPECT_EQ(testing::report_from_child(8, open_report), "opened");
    Store store = library.open();
    EXPECT_EQ(*store.db().query_int64("SELECT COUNT(*) FROM sources"), fresh ? 0 : 1);
  }
}

// A library file that cannot be opened for its own sake says so, as a database error:
// that is a fact of the file, which no waiting mends.
TEST(LibraryOpen, AFileThatCannotBeOpenedKeepsItsDatabaseError) {
  const struct {
    const char* name;
    std::function<void(const std::filesystem::path& db_path)> make;
    int error;
  } cases[] = {
      {"a folder where the file should be",
       [](const auto& db_path) { std::filesystem::create_directory(db_path); }, EISDIR},
      {"a file where its folder should be",
       [](const auto& db_path) {
         std::filesystem::remove_all(db_path.parent_path());
         std::ofstream(db_path.parent_path()) << "x";
       },
       ENOTDIR},
      {"no folder for it",
       [](const auto& db_path) { std::filesystem::remove_all(db_path.parent_path()); }, ENOENT},
      {"no rights to it",
       [](const auto& db_path) {
         std::ofstream(db_path) << "";
         std::filesystem::permissions(db_path, std::filesystem::perms::none);
       },
       EACCES},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestLibrary library;
    // Opened below in a child that is not the superuser, whom no rights would stop: the
    // data folder lets everyone in, so that only the file's own rights refuse it.
    std::filesystem::permissions(library.data.path(), std::filesystem::perms::owner_all |
                                                          std::filesystem::perms::others_read |
                                                          std::filesystem::perms::others_exec);
    c.make(library.service.db_path);
    const std::string report = testing::report_from_child(std::nullopt, [&] {
      if (::geteuid() == 0 &&
          (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
        return std::string("(still the superuser)");
      }
      const auto store = open_store(library.service);
      return store ? std::string("opened") : store.error().text();
    });
    EXPECT_EQ(report, "databasfel: databasfilen kan inte öppnas: " + platform::error_text(c.error));
  }
}

// Which failures of SQLite are this process's shortage: the errno it recorded for a file
// it could not open, read or write, or its own memory. Anything else is no shortage,
// also with an errno of one left over from an earlier failure of the connection.
TEST(DbError, ShortagesAreThoseOfDescriptorsAndMemory) {
  const struct {
    int code;
    int system_error;
    std::optional<int> shortage;
  } cases[] = {
      {SQLITE_CANTOPEN, EMFILE, EMFILE},
      {SQLITE_CANTOPEN, ENFILE, ENFILE},
      {SQLITE_CANTOPEN, ENOMEM, ENOMEM},
      {SQLITE_IOERR_SHMOPEN, EMFILE, EMFILE},
      {SQLITE_IOERR_READ, ENOMEM, ENOMEM},
      {SQLITE_NOMEM, 0, ENOMEM},
      {SQLITE_IOERR_NOMEM, 0, ENOMEM},
      {SQLITE_CANTOPEN, EACCES, std::nullopt},
      {SQLITE_CANTOPEN_ISDIR, EISDIR, std::nullopt},
      {SQLITE_CANTOPEN, ENOENT, std::nullopt},
      {SQLITE_CANTOPEN, 0, std::nullopt},
      {SQLITE_IOERR_WRITE, EIO, std::nullopt},
      {SQLITE_FULL, EMFILE, std::nullopt},
      {SQLITE_BUSY, EMFILE, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.code << ", errno " << c.system_error);
    EXPECT_EQ(shortage_code(DbError::Sqlite{c.code, "", c.system_error}), c.shortage);
  }
  EXPECT_EQ(shortage_code(DbError::SchemaTooNew{9, 8}), std::nullopt);
}

TEST(DbError, SqliteTextsAUserMeetsAreSwedish) {
  const std::string io_error = "läs- eller skrivfel i databasfilen: in-/utmatningsfel på enheten";
  const struct {
    int code;
    const char* library_text;
    int system_error;
    std::string text;
  } cases[] = {
      {SQLITE_FULL, "database or disk is full", ENOSPC, "disken är full"},
      {SQLITE_READONLY, "attempt to write a readonly database", 0, "databasfilen är skrivskyddad"},
      {SQLITE_READONLY_DBMOVED, "attempt to write a readonly database", 0,
       "databasfilen har flyttats eller tagits bort"},
      {SQLITE_CORRUPT, "database disk image is malformed", 0, "databasfilen är skadad"},
      {SQLITE_CORRUPT_INDEX, "database disk image is malformed", 0, "databasfilen är skadad"},
      {SQLITE_NOTADB, "file is not a database", 0, "filen är ingen databas, eller den är skadad"},
      {SQLITE_CANTOPEN, "unable to open database file", EACCES,
       "databasfilen kan inte öppnas: åtkomst nekas"},
      {SQLITE_CANTOPEN_ISDIR, "unable to open database file", 0, "databasfilen kan inte öppnas"},
      {SQLITE_PERM, "access permission denied", 0, "åtkomst nekas"},
      {SQLITE_AUTH, "authorization denied", 0, "åtkomst nekas"},
      {SQLITE_IOERR_WRITE, "disk I/O error", EIO, io_error},
      {SQLITE_IOERR_NOMEM, "out of memory", ENOMEM, "slut på minne"},
      {SQLITE_BUSY_SNAPSHOT, "database is locked", 0,
       "databasen är upptagen av en annan åtgärd; försök igen om en stund"},
      {SQLITE_LOCKED, "database table is locked", 0,
       "databasen är upptagen av en annan åtgärd; försök igen om en stund"},
      // A fault of the program keeps SQLite's precise text.
      {SQLITE_CONSTRAINT_UNIQUE, "UNIQUE constraint failed: settings.key", 0,
       "UNIQUE constraint failed: settings.key"},
      {SQLITE_ERROR, "no such table: x", 0, "no such table: x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(sqlite_error_text(c.code, c.library_text, c.system_error), c.text);
  }
}

}  // namespace
}  // namespace tavro
