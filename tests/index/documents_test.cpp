// The documents table's statuses and the kinds of stored error text.
#include "core/index/documents.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/index/document_list.hpp"
#include "core/store/schema.hpp"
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
    // Every status must survive the trip to text and back. The text form is exact and
    // case-sensitive, so "Queued" and the empty string parse to nullopt.
    EXPECT_EQ(parse_document_status(document_status_text(status)), status);
  }
  EXPECT_EQ(document_status_text(DocumentStatus::Unsupported), "unsupported");
  EXPECT_EQ(parse_document_status("Queued"), std::nullopt);
  EXPECT_EQ(parse_document_status(""), std::nullopt);
}

// The kind is read, case-sensitively, from how the stored text begins, and for read failures from
// a trailing "(felkod N)". In the cases, 5 and 116 give Unreachable, 13 and 1 give Refused, and 24
// gives Other. A code that is not the last thing in the text, is not a plain number, or follows
// another opening also gives Other.
TEST(DocumentErrorKind, ReadFromTheStoredText) {
  struct Case {
    const char* text;
    DocumentErrorKind kind;
  } cases[] = {
      {"", DocumentErrorKind::None},
      {"formatet stöds inte ännu", DocumentErrorKind::UnsupportedFormat},
      {"låst av ett annat program; försöker igen", DocumentErrorKind::Locked},
      {"mediatypen application/pdf stöds inte", DocumentErrorKind::UnreadMediaType},
      {"Låst", DocumentErrorKind::Other},  // the stored texts begin in lower case
      {"dokumentet kan inte läsas: låst", DocumentErrorKind::Other},
      {"filen är för stor (över 25 MB)", DocumentErrorKind::Other},
      // A failing drive, as written now and as earlier builds wrote it (by its code).
      {"enheten kunde inte läsas: servern svarar inte (felkod 112); filen läses igen när "
       "enheten svarar",
       DocumentErrorKind::Unreachable},
      {"kunde inte läsa filen: Input/output error (felkod 5)", DocumentErrorKind::Unreachable},
      {"kunde inte läsa filen: Stale file handle (felkod 116)", DocumentErrorKind::Unreachable},
      // The user may not read it: rights come back.
      {"kunde inte läsa filen: åtkomst nekas (felkod 13)", DocumentErrorKind::Refused},
      {"kunde inte läsa filen: åtkomst nekas (felkod 1)", DocumentErrorKind::Refused},
      {"kunde inte läsa filen: för många öppna filer (felkod 24)", DocumentErrorKind::Other},
      {"kunde inte läsa filen: (felkod 5) trasig", DocumentErrorKind::Other},
      {"kunde inte läsa filen: Input/output error (felkod 5x)", DocumentErrorKind::Other},
      {"kunde inte läsa filen: Input/output error (felkod )", DocumentErrorKind::Other},
      {"dokumentet kan inte läsas: fel (felkod 5)", DocumentErrorKind::Other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(document_error_kind(c.text), c.kind);
  }
  // The text unreachable_file_text builds for EIO must classify as Unreachable, so a change of
  // wording on either the writing or the reading side fails here.
  EXPECT_EQ(document_error_kind(unreachable_file_text(platform::file_error_from_errno(EIO))),
            DocumentErrorKind::Unreachable);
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
  // Three of the seven rows are taken back: the PNG, the PDF and the DOCX, whatever their status
  // of indexed, error or unsupported. Each becomes queued, with its error cleared and its hash
  // NULL. The orphan, the plain text, the spreadsheet and the presentation with an error keep
  // every column.
  const auto count = requeue_for_vision(store);
  ASSERT_THAT(count, Succeeds());
  EXPECT_EQ(*count, 3);

  // coalesce turns a NULL hash into the word NULL, so the cleared hashes show in the joined
  // strings.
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
  // A document inserted with only its path counts as queued for its source; an unknown source
  // gives 0, not an error.
  EXPECT_EQ(*count_queued_documents(store, 1), 1);
  EXPECT_EQ(*count_queued_documents(store, 99), 0);
  // Counting the chunks of an unknown document likewise gives 0.
  EXPECT_EQ(*count_chunks_of_document(store, 10), 1);
  EXPECT_EQ(*count_chunks_of_document(store, 99), 0);

  // Marking an id that does not exist succeeds and writes nothing. Marking a real one sets status
  // error with the given text and takes it out of the queued count.
  EXPECT_THAT(mark_document_error(store, 99, "x"), Succeeds());
  EXPECT_THAT(mark_document_error(store, 10, "trasig"), Succeeds());
  auto stmt = *store.db().prepare("SELECT status, error FROM documents WHERE id = 10");
  ASSERT_TRUE(*stmt.step());
  EXPECT_EQ(stmt.column_text(0), "error");
  EXPECT_EQ(stmt.column_text(1), "trasig");
  EXPECT_EQ(*count_queued_documents(store, 1), 0);
}

// Orphans go a few per statement; every one of them goes, of this source only, with its
// chunks, at counts below, at and above one statement's share.
TEST(DocumentRows, RemoveOrphansTakesAllOfTheSourceInAnyCount) {
  for (const int orphans : {0, 1, 32, 64, 75}) {
    SCOPED_TRACE(orphans);
    testing::TestLibrary library;
    Store store = library.open();
    // Source 1 keeps one current document and source 2 holds an orphan. Both must survive, so the
    // removal may take neither another source's orphans nor a non-orphan row.
    ASSERT_THAT(store.db().execute_batch(
                    "INSERT INTO sources(id, root_path) VALUES (1, '/rot'), (2, '/annan');"
                    "INSERT INTO documents(id, source_id, rel_path) VALUES (1, 1, 'kvar.txt');"
                    "INSERT INTO documents(id, source_id, rel_path, status) "
                    "VALUES (2, 2, '#orphan#2', 'orphan');"),
                Succeeds());
    // Each orphan of source 1 gets one chunk, so the final chunk count shows whether the chunks
    // went with their documents.
    for (int k = 0; k < orphans; ++k) {
      const std::int64_t id = 10 + k;
      ASSERT_THAT(store.db().execute("INSERT INTO documents(id, source_id, rel_path, status) "
                                     "VALUES (?1, 1, '#orphan#' || ?1, 'orphan')",
                                     id),
                  Succeeds());
      ASSERT_THAT(store.db().execute(
                      "INSERT INTO chunks(document_id, ordinal, text) VALUES (?1, 0, 'x')", id),
                  Succeeds());
    }
    ASSERT_THAT(remove_orphans(store, 1), Succeeds());
    EXPECT_EQ(*store.db().query_int64("SELECT COUNT(*) FROM documents WHERE source_id = 1"), 1);
    EXPECT_EQ(*store.db().query_int64("SELECT COUNT(*) FROM documents WHERE source_id = 2"), 1);
    EXPECT_EQ(*store.db().query_int64("SELECT COUNT(*) FROM chunks"), 0);
  }
}

// A pass of the old root ends its deletes once a root change began, between two pieces:
// the orphans left are the new root's to take back by content.
TEST(DocumentRows, RemoveOrphansStopsAtTheFirstPieceAfterARootChange) {
  testing::TestLibrary library;
  Store store = library.open();
  // 300 orphans, ids 10 to 309, give the removal several pieces to do.
  ASSERT_THAT(store.db().execute_batch(
                  "INSERT INTO sources(id, root_path) VALUES (1, '/rot');"
                  "WITH RECURSIVE n(i) AS (SELECT 10 UNION ALL SELECT i + 1 FROM n WHERE i < 309) "
                  "INSERT INTO documents(id, source_id, rel_path, status) "
                  "SELECT i, 1, '#orphan#' || i, 'orphan' FROM n;"),
              Succeeds());
  int pieces = 0;
  // The callback is asked before each piece, and true ends the pass. Here it answers false once,
  // so one piece is deleted, then true.
  ASSERT_THAT(remove_orphans(store, 1, [&pieces] { return ++pieces > 1; }), Succeeds());
  const auto left = *store.db().query_int64("SELECT COUNT(*) FROM documents");
  EXPECT_GT(left, 0) << "no piece after the change";
  EXPECT_LT(left, 300) << "the piece before it stays written";
  // A callback that answers true from the start deletes nothing, so the check also comes before
  // the first piece.
  ASSERT_THAT(remove_orphans(store, 1, [] { return true; }), Succeeds());
  EXPECT_EQ(*store.db().query_int64("SELECT COUNT(*) FROM documents"), left);
}

// A root change made the row an orphan after the index run read its queue: none of the
// run's writes makes it a current document again, nor touches its chunks.
TEST(DocumentRows, TheIndexRunsWritesLeaveAnOrphanAsItIs) {
  testing::TestLibrary library;
  Store store = library.open();
  ASSERT_THAT(store.db().execute_batch(
                  "INSERT INTO sources(id, root_path) VALUES (1, '/rot');"
                  "INSERT INTO documents(id, source_id, rel_path, status, hash, error) "
                  "VALUES (10, 1, '#orphan#10', 'orphan', 'h', '');"
                  "INSERT INTO chunks(id, document_id, ordinal, text) VALUES (100, 10, 0, 'x');"),
              Succeeds());
  // IndexingRows holds the index run's prepared writes; value() on the result fails the test at
  // once if preparing them failed.
  auto rows = IndexingRows::prepare(store.db()).value();
  const platform::FileMetadata meta{.size = 5, .mtime_ms = 7};
  struct Case {
    const char* name;
    std::function<LibraryResult<bool>()> write;  // false or true: whether it claims a write
  };
  // unit adapts the writers that return no flag to the table's bool form: false on success, and
  // the error passed through otherwise.
  const auto unit = [](LibraryResult<void> done) -> LibraryResult<bool> {
    if (!done) return std::unexpected(done.error());
    return false;
  };
  const Case cases[] = {
      {"indexed", [&] { return rows.set_indexed(10, "Titel", "h2", meta); }},
      {"unsupported", [&] { return rows.set_unsupported(10, "nej", "h2", meta); }},
      {"unchanged", [&] { return unit(rows.set_unchanged(10, meta)); }},
      {"unreachable", [&] { return unit(rows.set_unreachable(10, "enheten kunde inte läsas")); }},
      {"error text only", [&] { return unit(rows.set_error_only(10, "låst")); }},
      {"marked error", [&] { return unit(mark_document_error(store, 10, "trasig")); }},
      {"unavailable", [&] { return unit(set_document_availability(store, 10, false)); }},
      {"removed", [&] { return unit(rows.remove(10)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases run in order on the same row, so a write that slipped through would also show in every
    // later case. The row must stay an orphan under '#orphan#10', with an empty error (hence the
    // two spaces), available, hash h, and its one chunk.
    const auto wrote = c.write();
    ASSERT_THAT(wrote, Succeeds());
    EXPECT_FALSE(*wrote);
    auto row = *store.db().prepare(
        "SELECT status || ' ' || rel_path || ' ' || error || ' ' || availability || ' ' || "
        "hash FROM documents WHERE id = 10");
    ASSERT_TRUE(*row.step());
    EXPECT_EQ(row.column_text(0), "orphan #orphan#10  available h");
    EXPECT_EQ(*count_chunks_of_document(store, 10), 1);
  }
}

// Each piece of a root change finds its rows by their ids, not by their source: through
// the source's index every piece, however small, would pass every row of the source.
TEST(DocumentRows, APieceOfOrphansIsFoundByItsIdRange) {
  testing::TestLibrary library;
  Store store = library.open();
  ASSERT_THAT(store.db().execute_batch("INSERT INTO sources(id, root_path) VALUES (1, '/rot')"),
              Succeeds());
  // All 2000 rows share source 1, so an equality on source_id alone would match every one of them.
  for (int id = 1; id <= 2000; ++id) {
    ASSERT_THAT(store.db().execute("INSERT INTO documents(id, source_id, rel_path) "
                                   "VALUES (?1, 1, 'mapp/' || ?1 || '.txt')",
                                   id),
                Succeeds());
  }
  // As the library is: no ANALYZE, so SQLite takes the (source_id, rel_path) index for
  // any equality on source_id it may use.
  auto plan = *store.db().prepare("EXPLAIN QUERY PLAN " + std::string(ORPHAN_PIECE_SQL));
  std::vector<std::string> steps;
  while (*plan.step()) steps.push_back(plan.column_text(3));
  // The piece must be found by a rowid range on the primary key, and no automatic index may be
  // built for it.
  EXPECT_THAT(steps, ::testing::Contains(::testing::StartsWith(
                         "SEARCH documents USING INTEGER PRIMARY KEY (rowid>? AND rowid<?)")))
      << ::testing::PrintToString(steps);
  EXPECT_THAT(steps, ::testing::Not(::testing::Contains(::testing::HasSubstr("autoindex"))));

  // And it orphans what it should: the range, of this source, outside the spared folder.
  ASSERT_THAT(store.db().execute("UPDATE documents SET rel_path = 'kvar/' || id WHERE id <= 5"),
              Succeeds());
  // Bound to 2, 10, source 1 and the spared folders as a JSON array, the piece orphans only ids 6
  // to 10. Ids 3 to 5 are spared by their folder, everything above 10 lies outside the range, and
  // each orphan's rel_path becomes '#orphan#' followed by its id.
  ASSERT_THAT(store.db().execute(ORPHAN_PIECE_SQL, 2, 10, 1, std::string_view(R"(["kvar"])")),
              Succeeds());
  EXPECT_EQ(*store.db().query_int64(
                "SELECT COUNT(*) FROM documents WHERE status = 'orphan' AND rel_path = "
                "'#orphan#' || id AND id BETWEEN 6 AND 10"),
            5);
  EXPECT_EQ(*store.db().query_int64("SELECT COUNT(*) FROM documents WHERE status = 'orphan'"), 5);
}

// A root away marks its rows a piece at a time, each piece going on from the last id
// the one before it marked: a piece passes neither the rows before it nor, through the
// source's index, every row of the source.
TEST(DocumentRows, PiecesOfARootAwayMarkTheSourcesRowsOnwardFromTheLast) {
  testing::TestLibrary library;
  Store store = library.open();
  // Source 1: ids 1 to 10, 3 and 4 unavailable already, 7 an orphan; 5 is source 2's.
  ASSERT_THAT(store.db().execute_batch(
                  "INSERT INTO sources(id, root_path) VALUES (1, '/rot'), (2, '/annan');"
                  "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10) "
                  "INSERT INTO documents(id, source_id, rel_path, availability, status) "
                  "SELECT i, iif(i = 5, 2, 1), 'mapp/' || i || '.txt', "
                  "iif(i IN (3, 4), 'unavailable', 'available'), iif(i = 7, 'orphan', 'indexed') "
                  "FROM n;"),
              Succeeds());
  // The same plan rule applies here as for orphan pieces: a rowid range and no automatic index.
  auto plan = *store.db().prepare("EXPLAIN QUERY PLAN " + std::string(MARK_UNAVAILABLE_PIECE_SQL));
  std::vector<std::string> steps;
  while (*plan.step()) steps.push_back(plan.column_text(3));
  EXPECT_THAT(steps, ::testing::Contains(::testing::StartsWith(
                         "SEARCH documents USING INTEGER PRIMARY KEY (rowid>? AND rowid<?)")))
      << ::testing::PrintToString(steps);
  EXPECT_THAT(steps, ::testing::Not(::testing::Contains(::testing::HasSubstr("autoindex"))))
      << ::testing::PrintToString(steps);

  struct Piece {
    std::int64_t after, limit;
    std::int64_t last_id, rows;  // what it gives
    const char* unavailable;     // the source's unavailable ids after it
  };
  // Each piece marks up to limit rows of the source after the id after, skipping rows already
  // unavailable and rows of other sources. The first piece marks 1, 2 and 6, passing 3, 4 and 5,
  // and returns 6. The orphan 7 is marked like any other row. A piece that marks fewer than limit
  // is the last, and one past the end marks 0 and returns its after as last_id.
  const Piece pieces[] = {
      {0, 3, 6, 3, "1,2,3,4,6"},  // 3 and 4 passed, 5 another source's
      {6, 3, 9, 3, "1,2,3,4,6,7,8,9"},
      {9, 3, 10, 1, "1,2,3,4,6,7,8,9,10"},  // fewer than the limit: the last
      {10, 3, 10, 0, "1,2,3,4,6,7,8,9,10"},
  };
  for (const Piece& p : pieces) {
    SCOPED_TRACE(p.after);
    const auto marked = mark_source_unavailable(store, 1, p.after, p.limit);
    ASSERT_THAT(marked, Succeeds());
    EXPECT_EQ(marked->last_id, p.last_id);
    EXPECT_EQ(marked->rows, p.rows);
    // group_concat over the id-ordered subquery gives the unavailable ids as one comma-separated
    // list.
    auto ids = *store.db().prepare(
        "SELECT group_concat(id) FROM (SELECT id FROM documents WHERE source_id = 1 "
        "AND availability = 'unavailable' ORDER BY id)");
    ASSERT_THAT(ids.step(), ::testing::Optional(true));
    EXPECT_EQ(ids.column_text(0), p.unavailable);
  }
  // Source 2's row 5 stays available through every piece.
  EXPECT_EQ(*store.db().query_int64("SELECT COUNT(*) FROM documents WHERE source_id = 2 "
                                    "AND availability = 'available'"),
            1);
}

TEST(DocumentList, EmptyWithOnlyOrphans) {
  testing::TestLibrary library;
  Store store = library.open();
  // An empty library lists as an empty success, and a library whose only row is an orphan lists
  // the same.
  ASSERT_THAT(list_document_rows(store), Succeeds());
  EXPECT_TRUE(list_document_rows(store)->empty());
  ASSERT_THAT(store.db().execute_batch(R"(
    INSERT INTO sources(id, root_path) VALUES (1, '/rot');
    INSERT INTO documents(rel_path, source_id, status) VALUES ('gammal.txt', 1, 'orphan');
  )"),
              Succeeds());
  EXPECT_TRUE(list_document_rows(store)->empty());
}

TEST(DocumentList, ByteOrderWithColumnsAndChunkCounts) {
  testing::TestLibrary library;
  Store store = library.open();
  ASSERT_THAT(store.db().execute_batch(R"(
    INSERT INTO sources(id, root_path) VALUES (1, '/rot'), (2, '/annan');
    INSERT INTO documents(id, rel_path, source_id, title, status, error, availability, size)
    VALUES (7, 'b.txt', 1, 'B', 'indexed', '', 'available', 12),
           (8, 'A.txt', 1, 'Stort A', 'error', 'trasig', 'unavailable', NULL),
           (9, 'a.txt', 2, 'litet a', 'queued', '', 'available', 0),
           (10, 'Ä.txt', 1, '', 'orphan', '', 'available', 3);
    INSERT INTO chunks(document_id, ordinal, text) VALUES (7, 0, 'ett'), (7, 1, 'två'),
      (10, 0, 'kvar');
  )"),
              Succeeds());
  const auto rows = list_document_rows(store);
  ASSERT_THAT(rows, Succeeds());
  // Three rows, not four: the orphan Ä.txt is left out along with its chunk.
  ASSERT_EQ(rows->size(), 3u);
  const auto json = document_list_json(*rows);
  // Rows come in byte order of rel_path across both sources, so upper-case A.txt precedes a.txt,
  // and both precede b.txt. A NULL size prints as null, and chunks counts the document's chunk
  // rows.
  EXPECT_EQ(json.dump(),
            R"([{"id":8,"rel_path":"A.txt","title":"Stort A","status":"error","error":"trasig",)"
            R"("availability":"unavailable","size":null,"chunks":0},)"
            R"({"id":9,"rel_path":"a.txt","title":"litet a","status":"queued","error":"",)"
            R"("availability":"available","size":0,"chunks":0},)"
            R"({"id":7,"rel_path":"b.txt","title":"B","status":"indexed","error":"",)"
            R"("availability":"available","size":12,"chunks":2}])");
}


// The list as the page keeps it: the last whole list with every later delta applied.
std::vector<DocumentListRow> apply_changes(std::vector<DocumentListRow> list,
                                           const DocumentListChanges& changes) {
  // A full answer replaces the list outright. A delta drops every removed id and every id it
  // brings a new row for, appends the new rows, and sorts by rel_path. std::string comparison
  // there is the same byte order the full list uses.
  if (changes.full) return changes.rows;
  std::erase_if(list, [&](const DocumentListRow& row) {
    return std::ranges::find(changes.removed, row.id) != changes.removed.end() ||
           std::ranges::any_of(changes.rows, [&](const auto& c) { return c.id == row.id; });
  });
  list.insert(list.end(), changes.rows.begin(), changes.rows.end());
  std::ranges::sort(list, {}, &DocumentListRow::rel_path);
  return list;
}

std::vector<std::int64_t> ids_of(const std::vector<DocumentListRow>& rows) {
  std::vector<std::int64_t> ids;
  for (const auto& row : rows) ids.push_back(row.id);
  return ids;
}

// Each change of the library, written as the program's writers write it, reaches the
// page's list through the delta alone, and only the rows it touched travel.
TEST(DocumentListChanges, DeltasCarryExactlyTheTouchedRowsAndKeepTheListWhole) {
  testing::TestLibrary library;
  Store store = library.open();
  ASSERT_THAT(store.db().execute_batch(R"(
    INSERT INTO sources(id, root_path) VALUES (1, '/rot');
    INSERT INTO documents(id, rel_path, source_id, title, status) VALUES
      (1, 'a.txt', 1, 'A', 'indexed'), (2, 'b.txt', 1, 'B', 'indexed'),
      (3, 'c.txt', 1, 'C', 'indexed');
  )"),
              Succeeds());
  // -1 stands for no mark yet; it is answered with the whole list and the mark to send next time.
  auto first = list_document_changes(store, -1);
  ASSERT_THAT(first, Succeeds());
  EXPECT_TRUE(first->full);
  EXPECT_THAT(ids_of(first->rows), ElementsAre(1, 2, 3));
  std::vector<DocumentListRow> list = first->rows;
  std::int64_t mark = first->mark;

  // An update of mtime and hash alone sends no row, and several updates of one row send it once.
  // An orphaned row is sent as removed, and an id inserted again after its delete is sent as
  // changed. Deleting the source removes each of its rows, the orphan included.
  const struct Step {
    const char* name;
    const char* sql;
    std::vector<std::int64_t> changed;  // in rel_path order
    std::vector<std::int64_t> removed;
  } steps[] = {
      {"a new file", "INSERT INTO documents(id, rel_path, source_id) VALUES (4, 'd.txt', 1)", {4}, {}},
      {"queued again", "UPDATE documents SET status = 'queued' WHERE id = 2", {2}, {}},
      {"only its time and hash", "UPDATE documents SET mtime = 5, hash = 'h' WHERE id = 3", {}, {}},
      {"indexed with chunks",
       "BEGIN; INSERT INTO chunks(document_id, ordinal, text) VALUES (2, 0, 'x');"
       "UPDATE documents SET status = 'indexed' WHERE id = 2; COMMIT;",
       {2}, {}},
      {"orphaned", "UPDATE documents SET status = 'orphan', rel_path = '#orphan#1' WHERE id = 1",
       {}, {1}},
      {"deleted", "DELETE FROM documents WHERE id = 4", {}, {4}},
      {"changed twice", "UPDATE documents SET title = 'x' WHERE id = 3;"
                        "UPDATE documents SET title = 'y' WHERE id = 3", {3}, {}},
      {"the latest change changed again", "UPDATE documents SET error = 'e' WHERE id = 3", {3}, {}},
      {"two new, out of order",
       "INSERT INTO documents(id, rel_path, source_id) VALUES (6, 'z.txt', 1), (5, 'B.txt', 1)",
       {5, 6}, {}},
      {"an id used again", "INSERT INTO documents(id, rel_path, source_id) VALUES (4, 'e.txt', 1)",
       {4}, {}},
      {"nothing", "", {}, {}},
      // The orphan goes too; an id the list does not hold is no harm.
      {"the root removed", "DELETE FROM sources WHERE id = 1", {}, {1, 2, 3, 4, 5, 6}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // An empty SQL string runs as a batch that does nothing, which gives the "nothing" step.
    ASSERT_THAT(store.db().execute_batch(step.sql), Succeeds());
    auto changes = list_document_changes(store, mark);
    ASSERT_THAT(changes, Succeeds());
    EXPECT_FALSE(changes->full);
    EXPECT_EQ(ids_of(changes->rows), step.changed);
    EXPECT_EQ(changes->removed, step.removed);
    // The mark never goes back, and the page's patched list must equal a fresh full listing,
    // compared through their JSON.
    EXPECT_GE(changes->mark, mark);
    list = apply_changes(std::move(list), *changes);
    EXPECT_EQ(document_list_json(list), document_list_json(*list_document_rows(store)));
    // The returned mark is kept for the next step, as the page would keep it.
    mark = changes->mark;
  }
}

TEST(DocumentListChanges, AMarkThisLibraryNeverGaveAnswersTheWholeList) {
  testing::TestLibrary library;
  Store store = library.open();
  ASSERT_THAT(store.db().execute_batch(R"(
    INSERT INTO sources(id, root_path) VALUES (1, '/rot');
    INSERT INTO documents(id, rel_path, source_id) VALUES (1, 'a.txt', 1), (2, 'b.txt', 1);
  )"),
              Succeeds());
  const auto now = list_document_changes(store, -1);
  ASSERT_THAT(now, Succeeds());
  // A mark below zero, one past the latest, and INT64_MAX all get the whole list with the current
  // mark, not an empty delta.
  for (const std::int64_t since : {std::int64_t{-1}, now->mark + 1, INT64_MAX}) {
    SCOPED_TRACE(since);
    const auto changes = list_document_changes(store, since);
    ASSERT_THAT(changes, Succeeds());
    EXPECT_TRUE(changes->full);
    EXPECT_THAT(ids_of(changes->rows), ElementsAre(1, 2));
    EXPECT_EQ(changes->mark, now->mark);
  }
  // Two inserted documents give mark 2, and the JSON opens with mark, full and rows in that order.
  EXPECT_EQ(document_changes_json(*now).dump().substr(0, 30), R"({"mark":2,"full":true,"rows":[)");
}

// A library written under the first triggers of the change log keeps its numbers when
// they are replaced: a page holding a mark from before is answered exactly what changed
// since, before and after the new triggers wrote.
TEST(DocumentListChanges, MarksGivenBeforeTheTriggersWereReplacedStillHold) {
  testing::TestLibrary library;
  std::int64_t page_mark = 0;
  {
    auto db = Database::open(library.service.db_path);
    ASSERT_TRUE(db.has_value());
    // Running the first six migration scripts by hand, with user_version set to 6, gives a library
    // with the earlier change-log triggers, and the rows below are written under them.
    for (std::size_t script = 0; script < 6; ++script) {
      ASSERT_THAT(db->execute_batch(MIGRATIONS[script]), Succeeds());
    }
    ASSERT_THAT(db->execute_batch(R"(
      PRAGMA user_version = 6;
      INSERT INTO sources(id, root_path) VALUES (1, '/rot');
      INSERT INTO documents(id, rel_path, source_id) VALUES
        (1, 'a.txt', 1), (2, 'b.txt', 1), (3, 'c.txt', 1);
    )"),
                Succeeds());
    // page_mark is taken after the three inserts, so only the update of id 2 lies beyond it.
    page_mark = *db->query_int64("SELECT MAX(seq) FROM document_changes");
    ASSERT_THAT(db->execute("UPDATE documents SET status = 'indexed' WHERE id = 2"), Succeeds());
  }
  Store store = library.open();
  // Opening through the store migrates the file to SCHEMA_VERSION, replacing the triggers.
  ASSERT_EQ(*store.db().query_int64("PRAGMA user_version"), static_cast<std::int64_t>(SCHEMA_VERSION));

  // Across the migration, the old mark must still get a delta with just id 2 and a fresh mark
  // above it.
  const auto before = list_document_changes(store, page_mark);
  ASSERT_THAT(before, Succeeds());
  EXPECT_FALSE(before->full);
  EXPECT_THAT(ids_of(before->rows), ElementsAre(2));
  EXPECT_GT(before->mark, page_mark);
  const std::int64_t migrated_mark = before->mark;
  // One past the latest mark is a number never given, so it is answered with the whole list.
  EXPECT_TRUE(list_document_changes(store, migrated_mark + 1)->full);

  // After the migration: a title change on 3, the delete of 1, the renumbering of 2 to 9, and a
  // new 4.
  ASSERT_THAT(store.db().execute_batch(R"(
    UPDATE documents SET title = 'C' WHERE id = 3;
    DELETE FROM documents WHERE id = 1;
    UPDATE documents SET id = 9 WHERE id = 2;
    INSERT INTO documents(id, rel_path, source_id) VALUES (4, 'd.txt', 1);
  )"),
              Succeeds());
  // The mark from before the migration and the one given after it must see the same delta. That
  // delta is rows 9 (b.txt), 3 and 4 in rel_path order, plus removals of 1 and of 2, the id that
  // moved.
  const struct {
    std::int64_t since;
    std::vector<std::int64_t> changed;  // in rel_path order
    std::vector<std::int64_t> removed;
  } marks[] = {{page_mark, {9, 3, 4}, {1, 2}}, {migrated_mark, {9, 3, 4}, {1, 2}}};
  for (const auto& held : marks) {
    SCOPED_TRACE(held.since);
    const auto changes = list_document_changes(store, held.since);
    ASSERT_THAT(changes, Succeeds());
    EXPECT_FALSE(changes->full);
    EXPECT_EQ(ids_of(changes->rows), held.changed);
    EXPECT_EQ(changes->removed, held.removed);
    // One number for each change, and two for the id that moved.
    EXPECT_EQ(changes->mark, migrated_mark + 5);
  }
  // migrated_mark + 5 is the newest mark, so one past it is again a number never given.
  EXPECT_TRUE(list_document_changes(store, migrated_mark + 6)->full);
}

// The log keeps a bounded tail of the changes: a mark older than that tail answers the
// whole list, a recent one still only what changed.
TEST(DocumentListChanges, AMarkOlderThanTheKeptChangesAnswersTheWholeList) {
  testing::TestLibrary library;
  Store store = library.open();
  ASSERT_THAT(store.db().execute_batch(R"(
    INSERT INTO sources(id, root_path) VALUES (1, '/rot');
    INSERT INTO documents(id, rel_path, source_id) VALUES (1, 'a.txt', 1);
  )"),
              Succeeds());
  // This mark comes before the bulk insert, so 70000 inserts and one update follow it.
  const std::int64_t old_mark = list_document_changes(store, -1)->mark;
  // 70 000 new documents, one change each, in one statement.
  ASSERT_THAT(store.db().execute_batch(R"(
    WITH RECURSIVE n(i) AS (SELECT 2 UNION ALL SELECT i + 1 FROM n WHERE i < 70001)
    INSERT INTO documents(id, rel_path, source_id) SELECT i, 'f' || i, 1 FROM n;
    UPDATE documents SET title = 'A' WHERE id = 1;
  )"),
              Succeeds());
  // The log is trimmed to at most 65536 + 4096 rows, fewer than the 70001 changes written.
  EXPECT_LE(*store.db().query_int64("SELECT COUNT(*) FROM document_changes"), 65536 + 4096);

  const auto since_old = list_document_changes(store, old_mark);
  ASSERT_THAT(since_old, Succeeds());
  // The changes since the old mark are no longer all kept, so it gets the full list of 70001 rows
  // and a mark 70001 numbers on.
  EXPECT_TRUE(since_old->full);
  EXPECT_EQ(since_old->rows.size(), 70001u);
  EXPECT_EQ(since_old->mark, old_mark + 70001);

  // Three back from the newest mark are still in the log: the update of id 1 and the last two
  // inserts. They come sorted by rel_path, with a.txt first.
  const auto recent = list_document_changes(store, since_old->mark - 3);
  ASSERT_THAT(recent, Succeeds());
  EXPECT_FALSE(recent->full);
  EXPECT_THAT(ids_of(recent->rows), ElementsAre(1, 70000, 70001));
}

}  // namespace
}  // namespace tavro
