// The documents table's statuses and the kinds of stored error text.
#include "core/index/documents.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/library.hpp"
#include "tests/support/matchers.hpp"

namespace tavro {
namespace {

using ::testing::ElementsAre;
using testing::Succeeds;

TEST(DocumentStatus, StoredAsExactlyItsText) {
  for (const auto status :
       {DocumentStatus::Queued, DocumentStatus::Indexed, DocumentStatus::Unsupported,
        DocumentStatus::Error, DocumentStatus::Orphan}) {
    EXPECT_EQ(parse_document_status(document_status_text(status)), status);
  }
  EXPECT_EQ(document_status_text(DocumentStatus::Unsupported), "unsupported");
  EXPECT_EQ(parse_document_status("Queued"), std::nullopt);
  EXPECT_EQ(parse_document_status(""), std::nullopt);
}

TEST(DocumentErrorKind, ReadFromTheStoredText) {
  struct Case {
    const char* text;
    DocumentErrorKind kind;
  } cases[] = {
      {"", DocumentErrorKind::None},
      {"formatet stöds inte ännu", DocumentErrorKind::UnsupportedFormat},
      {"låst av ett annat program; försöker igen", DocumentErrorKind::Locked},
      {"Låst", DocumentErrorKind::Other},  // the stored texts begin in lower case
      {"dokumentet kan inte läsas: låst", DocumentErrorKind::Other},
      {"filen är för stor (över 25 MB)", DocumentErrorKind::Other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(document_error_kind(c.text), c.kind);
  }
}

TEST(RequeueForVision, LeavesOrphansAndTextDocumentsAlone) {
  testing::TestLibrary library;
  Store store = library.open();
  ASSERT_THAT(store.db().execute_batch(R"(
    INSERT INTO sources(id, root_path) VALUES (1, '/rot');
    INSERT INTO documents(rel_path, source_id, media_type, status, error, hash) VALUES
      ('bild.png', 1, 'image/png', 'indexed', '', 'h1'),
      ('skannad.pdf', 1, 'application/pdf', 'error', 'trasig', 'h2'),
      ('brev.docx', 1, 'application/vnd.openxmlformats-officedocument.wordprocessingml.document',
       'unsupported', 'tom', 'h3'),
      ('gammal.jpg', 1, 'image/jpeg', 'orphan', '', 'h4'),
      ('text.txt', 1, 'text/plain', 'indexed', '', 'h5'),
      ('tabell.xlsx', 1, 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet',
       'indexed', '', 'h6'),
      ('bilder.pptx', 1,
       'application/vnd.openxmlformats-officedocument.presentationml.presentation',
       'error', 'fel', 'h7');
  )"),
              Succeeds());
  const auto count = requeue_for_vision(store);
  ASSERT_THAT(count, Succeeds());
  EXPECT_EQ(*count, 3);

  auto rows = *store.db().prepare(
      "SELECT rel_path, status, error, coalesce(hash, 'NULL') FROM documents ORDER BY id");
  std::vector<std::string> seen;
  while (*rows.step()) {
    seen.push_back(rows.column_text(0) + " " + rows.column_text(1) + " '" + rows.column_text(2) +
                   "' " + rows.column_text(3));
  }
  EXPECT_THAT(seen, ElementsAre("bild.png queued '' NULL", "skannad.pdf queued '' NULL",
                                "brev.docx queued '' NULL", "gammal.jpg orphan '' h4",
                                "text.txt indexed '' h5", "tabell.xlsx indexed '' h6",
                                "bilder.pptx error 'fel' h7"));
}

TEST(DocumentRows, QueuedAndChunkCountsAndErrorMarks) {
  testing::TestLibrary library;
  Store store = library.open();
  ASSERT_THAT(store.db().execute_batch(
                  "INSERT INTO sources(id, root_path) VALUES (1, '/root');"
                  "INSERT INTO documents(id, source_id, rel_path) VALUES (10, 1, 'a/x.txt');"
                  "INSERT INTO chunks(id, document_id, ordinal, text) VALUES (100, 10, 0, 'x');"),
              Succeeds());
  EXPECT_EQ(*count_queued_documents(store, 1), 1);
  EXPECT_EQ(*count_queued_documents(store, 99), 0);
  EXPECT_EQ(*count_chunks_of_document(store, 10), 1);
  EXPECT_EQ(*count_chunks_of_document(store, 99), 0);

  EXPECT_THAT(mark_document_error(store, 99, "x"), Succeeds());
  EXPECT_THAT(mark_document_error(store, 10, "trasig"), Succeeds());
  auto stmt = *store.db().prepare("SELECT status, error FROM documents WHERE id = 10");
  ASSERT_TRUE(*stmt.step());
  EXPECT_EQ(stmt.column_text(0), "error");
  EXPECT_EQ(stmt.column_text(1), "trasig");
  EXPECT_EQ(*count_queued_documents(store, 1), 0);
}

}  // namespace
}  // namespace tavro
