// What the schema itself keeps true: the full-text table beside the chunks, and what
// deleting a row takes with it or refuses.
#include "core/store/schema.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "core/store/store.hpp"
#include "tests/support/library.hpp"

namespace tavro {
namespace {

// SetUp builds one chain: source, folder, document, chunk, embedding, and a message citing the
// chunk. Each test deletes at one level and checks what goes with it.
class SchemaRows : public ::testing::Test {
 protected:
  void SetUp() override {
    store_.emplace(library_.open());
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
  // Counts the chunks_fts rows that the full-text MATCH finds for one word, showing whether the
  // index holds a chunk's current text.
  std::int64_t fts_hits(const char* word) {
    return *db().query_int64("SELECT COUNT(*) FROM chunks_fts WHERE chunks_fts MATCH ?1", word);
  }
  testing::TestLibrary library_;
  std::optional<Store> store_;
};

// An update replaces the indexed text, not only adds to it. Deleting the chunk clears its index
// entry and also removes its embedding.
TEST_F(SchemaRows, FullTextTableFollowsInsertUpdateAndDelete) {
  EXPECT_EQ(fts_hits("äpplen"), 1);
  ASSERT_TRUE(db().execute("UPDATE chunks SET text = 'ny text om päron' WHERE id = 100"));
  EXPECT_EQ(fts_hits("äpplen"), 0);
  EXPECT_EQ(fts_hits("päron"), 1);
  ASSERT_TRUE(db().execute("DELETE FROM chunks WHERE id = 100"));
  EXPECT_EQ(fts_hits("päron"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM embeddings"), 0);
}

// The document's delete takes its chunk, but the citation row survives with chunk_id set to NULL
// and its label "S1" intact.
TEST_F(SchemaRows, DeletedCitedChunkLeavesItsSourceRowWithoutChunk) {
  ASSERT_TRUE(db().execute("DELETE FROM documents WHERE id = 10"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks"), 0);
  auto stmt = *db().prepare("SELECT chunk_id, label FROM message_sources");
  ASSERT_TRUE(*stmt.step());
  EXPECT_TRUE(stmt.column_is_null(0));
  EXPECT_EQ(stmt.column_text(1), "S1");
}

// The delete reaches two levels: folders and documents directly, and chunks through their
// documents.
TEST_F(SchemaRows, DeletingASourceRemovesItsRulesAndDocuments) {
  ASSERT_TRUE(db().execute("DELETE FROM sources WHERE id = 1"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM source_folders"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks"), 0);
}

// The profile is still referenced by the embedding row, so the delete fails with an error instead
// of cascading.
TEST_F(SchemaRows, ProfileStillInUseCannotBeDeleted) {
  EXPECT_FALSE(db().execute("DELETE FROM embedding_profiles WHERE id = 1").has_value());
}

}  // namespace
}  // namespace tavro
