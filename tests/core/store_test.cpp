/*
 * Tests how open_store opens and migrates the SQLite library file. A fresh file receives every
 * script up to user_version 5, and a partly migrated file runs only the scripts after its version.
 * A file from a newer schema is refused and not touched, and a failing script leaves the version
 * at the last script that succeeded. Barriers race concurrent opens of one fresh file and
 * concurrent first embedding profiles. LibraryRowsTest seeds one linked chain of rows to check
 * cascades, the full-text table and the small query helpers.
 */
#include "core/store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "core/embedding_profiles.hpp"
#include "core/index/documents.hpp"
#include "core/schema.hpp"
#include "core/service/service.hpp"
#include "tests/support/fake_engine.hpp"
#include "tests/support/matchers.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavro {
namespace {

using ::testing::ElementsAre;
using testing::FakeEngine;
using testing::HasErrorText;
using testing::Succeeds;
using testing::TempDir;
using ::testing::UnorderedElementsAreArray;

// Each test gets its own temporary directory and a Service pointing at library.sqlite there with a
// FakeEngine. open() runs the migrations through open_store and records a failure on the
// expectation.
class StoreTest : public ::testing::Test {
 protected:
  Store open() {
    auto store = open_store(service_);
    EXPECT_THAT(store, Succeeds());
    return std::move(*store);
  }
  // Dereferences the result, so the query must succeed and return a row.
  std::int64_t scalar(Store& store, const char* sql) { return *store.db().query_int64(sql); }

  std::vector<std::string> user_tables(Store& store) {
    // Skips SQLite's own tables and the chunks_fts_ shadow tables that the full-text module
    // creates, so only the declared tables are compared.
    auto stmt = *store.db().prepare(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
        "AND name NOT LIKE 'chunks_fts_%'");
    std::vector<std::string> names;
    while (*stmt.step()) names.push_back(stmt.column_text(0));
    return names;
  }

  // A raw connection, for preparing files in old or future states.
  Database raw() {
    // Opens the same path without migrating, so user_version and the tables stay exactly as the
    // test wrote them.
    auto db = Database::open(service_.db_path);
    EXPECT_TRUE(db.has_value());
    return std::move(*db);
  }

  // dir_ is declared before service_, so the directory exists when service_ is built from a path
  // inside it.
  TempDir dir_;
  Service service_{dir_ / "library.sqlite", std::make_shared<FakeEngine>()};
};

TEST_F(StoreTest, NewFileReceivesAllScriptsAndFourteenTables) {
  Store store = open();
  EXPECT_EQ(scalar(store, "PRAGMA user_version"), 5);
  EXPECT_THAT(user_tables(store),
              UnorderedElementsAreArray<std::string>(
                  {"sources", "source_folders", "documents", "chunks", "chunks_fts",
                   "embedding_profiles", "embeddings", "conversations", "messages",
                   "message_sources", "settings", "memories", "turn_vectors", "answer_stats"}));
  // foreign_keys is a per-connection setting in SQLite, so this shows that open_store turns it on
  // for the connection it hands back.
  EXPECT_EQ(scalar(store, "PRAGMA foreign_keys"), 1);
  auto mode = *store.db().prepare("PRAGMA journal_mode");
  ASSERT_TRUE(*mode.step());
  EXPECT_EQ(mode.column_text(0), "wal");
  EXPECT_EQ(store.settle_time(), DEFAULT_SETTLE_TIME);
}

TEST_F(StoreTest, FileAtVersionTwoRunsOnlyTheLaterScripts) {
  {
    Database db = raw();
    // MIGRATIONS[0] and MIGRATIONS[1] are scripts 1 and 2, and user_version is set to 2 by hand,
    // as a migration would leave it.
    ASSERT_TRUE(db.execute_batch(MIGRATIONS[0]));
    ASSERT_TRUE(db.execute_batch(MIGRATIONS[1]));
    ASSERT_TRUE(db.execute_batch(
        "INSERT INTO sources(root_path) VALUES ('/data'); PRAGMA user_version = 2;"));
  }
  // Scripts 1 and 2 would fail on a second run (their tables exist), so success here
  // shows they were skipped.
  Store store = open();
  EXPECT_EQ(scalar(store, "PRAGMA user_version"), 5);
  // The row written before the upgrade is still there, so the later scripts kept existing data.
  EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM sources"), 1);
  // Counting these tables would fail if they were missing, so zero rows shows that the later
  // scripts created them.
  EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM memories"), 0);
  EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM turn_vectors"), 0);
  EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM answer_stats"), 0);
}

// Version 6 is one above the highest version this build supports (5).
TEST_F(StoreTest, FileFromNewerProgramIsRefusedAndLeftAlone) {
  { ASSERT_TRUE(raw().execute_batch("PRAGMA user_version = 6;")); }
  auto store = open_store(service_);
  EXPECT_THAT(store, HasErrorText("databasen har schemaversion 6 men den här versionen av appen "
                                  "stöder bara upp till 5"));
  // Both the version and the empty sqlite_master show that nothing ran against the refused file.
  EXPECT_EQ(*raw().query_int64("PRAGMA user_version"), 6);
  EXPECT_EQ(*raw().query_int64("SELECT COUNT(*) FROM sqlite_master"), 0);
}

// The file holds script 1 plus the column that script 2 adds, so script 2 fails when it runs.
TEST_F(StoreTest, FailedMigrationKeepsEarlierScripts) {
  {
    Database db = raw();
    ASSERT_TRUE(db.execute_batch(MIGRATIONS[0]));
    // Script 2 will collide with this column.
    ASSERT_TRUE(
        db.execute_batch("ALTER TABLE documents ADD COLUMN error TEXT; PRAGMA user_version = 1;"));
  }
  auto store = open_store(service_);
  ASSERT_FALSE(store.has_value());
  // SQLite failures come back with the "databasfel: " prefix.
  EXPECT_THAT(store.error().text(), ::testing::StartsWith("databasfel: "));
  // The version stays at 1: the failed script did not raise it, and script 1's work is kept.
  EXPECT_EQ(*raw().query_int64("PRAGMA user_version"), 1);
}

TEST_F(StoreTest, TwoConnectionsMigratingAFreshFileAtOnceBothSucceed) {
  // The race is narrow, so run it on several fresh files.
  for (int round = 0; round < 20; ++round) {
    // Each round uses a new file, so both connections find an unmigrated file every time.
    Service service(dir_ / ("race" + std::to_string(round) + ".sqlite"),
                    std::make_shared<FakeEngine>());
    // The barrier releases both threads together, so their open_store calls overlap as closely as
    // possible.
    std::barrier start(2);
    // Each slot starts holding an error, so a slot only passes if open_store succeeded in its
    // thread.
    std::expected<Store, LibraryError> results[2] = {std::unexpected(LibraryError::NoRoot{}),
                                                     std::unexpected(LibraryError::NoRoot{})};
    std::thread threads[2];
    for (int i = 0; i < 2; ++i) {
      threads[i] = std::thread([&, i] {
        start.arrive_and_wait();
        results[i] = open_store(service);
      });
    }
    for (auto& t : threads) t.join();
    ASSERT_THAT(results[0], Succeeds());
    ASSERT_THAT(results[1], Succeeds());
    // After the race, the file has been migrated exactly to version 5.
    EXPECT_EQ(scalar(*results[0], "PRAGMA user_version"), 5);
  }
}

// SetUp links one row at every level: source 1 with folder 'a', document 10, chunk 100, an
// embedding under profile 1, and message 5 citing chunk 100 as S1. store_ is an optional because
// it is only filled in SetUp.
class LibraryRowsTest : public StoreTest {
 protected:
  void SetUp() override {
    store_.emplace(open());
    ASSERT_TRUE(db().execute_batch(
        "INSERT INTO sources(id, root_path) VALUES (1, '/root');"
        "INSERT INTO source_folders(source_id, relative_path) VALUES (1, 'a');"
        "INSERT INTO documents(id, source_id, rel_path) VALUES (10, 1, 'a/x.txt');"
        "INSERT INTO chunks(id, document_id, ordinal, text) VALUES (100, 10, 0, 'gammal text om "
        "äpplen');"
        "INSERT INTO embedding_profiles(id, model, revision, quantization, dimensions, normalized)"
        "  VALUES (1, 'm', 'r', 'q', 4, 1);"
        "INSERT INTO embeddings(chunk_id, profile_id, vector) VALUES (100, 1, x'00000000');"
        "INSERT INTO conversations(id) VALUES (1);"
        "INSERT INTO messages(id, conversation_id, role, text) VALUES (5, 1, 'assistant', 'svar');"
        "INSERT INTO message_sources(message_id, chunk_id, label) VALUES (5, 100, 'S1');"));
  }
  Database& db() { return store_->db(); }
  std::int64_t count(const char* sql) { return *db().query_int64(sql); }
  // Binds the word as ?1 in a MATCH and counts the chunks whose indexed text contains it.
  std::int64_t fts_hits(const char* word) {
    return *db().query_int64("SELECT COUNT(*) FROM chunks_fts WHERE chunks_fts MATCH ?1", word);
  }
  std::optional<Store> store_;
};

// The full-text table follows chunk updates and deletes. Deleting the chunk also removes its
// embedding.
TEST_F(LibraryRowsTest, FullTextTableFollowsInsertUpdateAndDelete) {
  EXPECT_EQ(fts_hits("äpplen"), 1);
  ASSERT_TRUE(db().execute("UPDATE chunks SET text = 'ny text om päron' WHERE id = 100"));
  EXPECT_EQ(fts_hits("äpplen"), 0);
  EXPECT_EQ(fts_hits("päron"), 1);
  ASSERT_TRUE(db().execute("DELETE FROM chunks WHERE id = 100"));
  EXPECT_EQ(fts_hits("päron"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM embeddings"), 0);
}

// Deleting the document cascades to its chunks, but the citation row survives with chunk_id set to
// NULL and its label S1 kept.
TEST_F(LibraryRowsTest, DeletedCitedChunkLeavesItsSourceRowWithoutChunk) {
  ASSERT_TRUE(db().execute("DELETE FROM documents WHERE id = 10"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks"), 0);
  auto stmt = *db().prepare("SELECT chunk_id, label FROM message_sources");
  ASSERT_TRUE(*stmt.step());
  EXPECT_TRUE(stmt.column_is_null(0));
  EXPECT_EQ(stmt.column_text(1), "S1");
}

// Deleting a source cascades through its folder rules and documents down to their chunks.
TEST_F(LibraryRowsTest, DeletingASourceRemovesItsRulesAndDocuments) {
  ASSERT_TRUE(db().execute("DELETE FROM sources WHERE id = 1"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM source_folders"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks"), 0);
}

TEST_F(LibraryRowsTest, ProfileStillInUseCannotBeDeleted) {
  // The delete fails because embedding rows still reference profile 1.
  EXPECT_FALSE(db().execute("DELETE FROM embedding_profiles WHERE id = 1").has_value());
}

TEST_F(LibraryRowsTest, SmallQueries) {
  EXPECT_EQ(*first_source_id(*store_), 1);
  EXPECT_EQ(*current_source(*store_), 1);
  EXPECT_EQ(*source_root_path(*store_, 1), "/root");
  // An unknown source id gives an error, not an empty value.
  EXPECT_THAT(source_root_path(*store_, 99), HasErrorText("databasfel: query returned no rows"));
  EXPECT_EQ(*count_queued_documents(*store_, 1), 1);
  // Unknown ids count as zero instead of failing.
  EXPECT_EQ(*count_queued_documents(*store_, 99), 0);
  EXPECT_EQ(*count_chunks_of_document(*store_, 10), 1);
  EXPECT_EQ(*count_chunks_of_document(*store_, 99), 0);

  // Marking an unknown document succeeds and changes nothing.
  EXPECT_THAT(mark_document_error(*store_, 99, "x"), Succeeds());
  EXPECT_THAT(mark_document_error(*store_, 10, "trasig"), Succeeds());
  auto stmt = *db().prepare("SELECT status, error FROM documents WHERE id = 10");
  ASSERT_TRUE(*stmt.step());
  EXPECT_EQ(stmt.column_text(0), "error");
  EXPECT_EQ(stmt.column_text(1), "trasig");
  // Once its status is error, document 10 no longer counts as queued.
  EXPECT_EQ(*count_queued_documents(*store_, 1), 0);
}

TEST_F(StoreTest, NoSourceMeansNoRoot) {
  Store store = open();
  // With no source row, first_source_id gives nullopt, while current_source turns that into the
  // no-root error.
  EXPECT_EQ(*first_source_id(store), std::nullopt);
  EXPECT_THAT(current_source(store), HasErrorText("ingen rotmapp är vald"));
}

const EmbeddingProfile PROFILE{"Qwen3-Embedding-0.6B", "GGUF Q8_0", "q8_0", 1024, true,
                               "Given a question"};

// The first call inserts the profile and an identical second call returns the same id. Any
// differing field is refused, even the instruction alone. The error names each profile as model,
// quantization and dimensions, so an instruction-only difference prints the same name twice:
// "Qwen3-Embedding-0.6B q8_0 1024d" for both.
TEST_F(StoreTest, EmbeddingProfileIsInsertedOnceAndCompared) {
  Store store = open();
  const auto id = ensure_embedding_profile(store, PROFILE);
  ASSERT_THAT(id, Succeeds());
  EXPECT_EQ(ensure_embedding_profile(store, PROFILE), id);

  EmbeddingProfile other = PROFILE;
  other.instruction = "another";
  EXPECT_THAT(ensure_embedding_profile(store, other),
              HasErrorText("biblioteket är indexerat med embeddingprofilen \"Qwen3-Embedding-0.6B "
                           "q8_0 1024d\" men \"Qwen3-Embedding-0.6B q8_0 1024d\" begärdes; bygg "
                           "ett nytt index för att byta modell"));
  other = PROFILE;
  other.model = "Annan";
  other.dimensions = 768;
  EXPECT_THAT(ensure_embedding_profile(store, other),
              HasErrorText(::testing::HasSubstr("\"Qwen3-Embedding-0.6B q8_0 1024d\" men \"Annan "
                                                "q8_0 768d\"")));
  // Refused profiles add no rows.
  EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM embedding_profiles"), 1);
}

TEST_F(StoreTest, ConcurrentFirstProfilesGetOneId) {
  open();  // migrate first, so only the profile races
  for (int round = 0; round < 10; ++round) {
    // Deleting profiles is allowed here because this fixture stores no embeddings that reference
    // them.
    ASSERT_TRUE(open().db().execute_batch("DELETE FROM embedding_profiles"));
    constexpr int THREADS = 4;
    std::barrier start(THREADS);
    std::vector<std::int64_t> ids(THREADS, -1);
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i) {
      threads.emplace_back([&, i] {
        // Each thread opens its own store before the barrier, so only ensure_embedding_profile
        // runs concurrently.
        auto store = open_store(service_);
        start.arrive_and_wait();
        // A failed open or a failed ensure leaves -1 in the slot, which the check that ids[0] is
        // not -1 catches.
        if (store) ids[i] = ensure_embedding_profile(*store, PROFILE).value_or(-1);
      });
    }
    for (auto& t : threads) t.join();
    // Every thread must get the same id, and exactly one row may exist.
    EXPECT_THAT(ids, ::testing::Each(ids[0]));
    EXPECT_NE(ids[0], -1);
    Store check = open();
    EXPECT_EQ(scalar(check, "SELECT COUNT(*) FROM embedding_profiles"), 1);
  }
}

}  // namespace
}  // namespace tavro
