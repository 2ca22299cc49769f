// The `documents` table's one owner: every statement on it, the statuses a row moves
// through, and the kinds of stored error text that decisions depend on.
//
// A row's status is stored as exactly its text ("queued", "indexed", "unsupported",
// "error", "orphan"); its error column holds a Swedish display text. Code never decides
// by matching that text: document_error_kind maps it to a kind, here and nowhere else.
// The texts themselves stay as they are stored.
//
// Threads: every function works on the caller's Store on the caller's thread. Database
// failures come back as LibraryError::Db.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/store/store.hpp"
#include "platform/fs/file.hpp"

namespace tavro {

enum class DocumentStatus { Queued, Indexed, Unsupported, Error, Orphan };

// "queued", "indexed", "unsupported", "error", "orphan".
std::string_view document_status_text(DocumentStatus status);
// The status a stored text names; none for any other text.
std::optional<DocumentStatus> parse_document_status(std::string_view text);

// What a stored error text says, as far as the scan's decisions go.
enum class DocumentErrorKind {
  None,               // the empty text
  UnsupportedFormat,  // refused for its format; queued again once the format is read
  UnreadMediaType,    // "mediatypen {} stöds inte": no reader for its media type then
  Locked,             // held by another program; an error after the job's last pass
  // Its drive or connection failed while it was read, not the file: read again at the
  // next scan. Also an "error" row of an earlier build whose read failed that way
  // ("kunde inte läsa filen: … (felkod 5)").
  Unreachable,
  // "kunde inte läsa filen: … (felkod 13)" or 1: the user may not read the file. Rights
  // come back: the scan opens the file again and queues it once it opens.
  Refused,
  Other,
};
DocumentErrorKind document_error_kind(std::string_view text);

// The error text of a file whose drive or connection failed while it was read:
// "enheten kunde inte läsas: {}; filen läses igen när enheten svarar" with the error's
// text and code (FileError::text), given as such when another process read the file.
[[nodiscard]] std::string unreachable_file_text(const platform::FileError& error);
[[nodiscard]] std::string unreachable_file_text(std::string_view error_text);

// The error text of a file whose format is not read yet.
inline constexpr std::string_view UNSUPPORTED_FORMAT_TEXT = "formatet stöds inte ännu";

// The number of the source's rows that are queued.
[[nodiscard]] LibraryResult<std::int64_t> count_queued_documents(Store& store,
                                                                 std::int64_t source_id);
// Marks a document as failed with `message`; an unknown id or an orphan changes nothing.
[[nodiscard]] LibraryResult<void> mark_document_error(Store& store, std::int64_t document_id,
                                                      std::string_view message);
[[nodiscard]] LibraryResult<std::int64_t> count_chunks_of_document(Store& store,
                                                                   std::int64_t document_id);

// One piece of a root found away: marks at most `limit` of the source's rows with an id
// above `after` that are not unavailable yet, the lowest ids first. Gives the last id it
// marked (`after` when none) and how many it marked: fewer than `limit` when no such row
// is left. Orphans are marked too. Written inside the caller's transaction.
struct MarkedRows {
  std::int64_t last_id = 0;
  std::int64_t rows = 0;
};
[[nodiscard]] LibraryResult<MarkedRows> mark_source_unavailable(Store& store,
                                                                std::int64_t source_id,
                                                                std::int64_t after,
                                                                std::int64_t limit);
// Its statement: ?1 the id after which it goes, ?2 the source, ?3 the limit; returns the
// ids it marked. Its rows are found by their id range, walked from the last row the
// piece before marked, not through the source's (source_id, rel_path) index
// ("+source_id", as in ORPHAN_PIECE_SQL): so no piece passes again the rows the pieces
// before it passed, which at 100 000 rows made the last pieces the slowest.
inline constexpr std::string_view MARK_UNAVAILABLE_PIECE_SQL =
    "UPDATE documents SET availability = 'unavailable' "
    "WHERE id > ?1 AND id <= (SELECT MAX(id) FROM (SELECT id FROM documents WHERE id > ?1 "
    "AND +source_id = ?2 AND availability != 'unavailable' ORDER BY id LIMIT ?3)) "
    "AND +source_id = ?2 AND availability != 'unavailable' RETURNING id";
[[nodiscard]] LibraryResult<void> set_document_availability(Store& store, std::int64_t document_id,
                                                            bool available);

// Turns a row into an orphan ("#orphan#" and its id as rel_path, available): its chunks
// and vectors stay for a file with the same content under another name.
[[nodiscard]] LibraryResult<void> orphan_document(Store& store, std::int64_t document_id);
// Writes run inside the last piece of a bulk change, which commit with it.
using LastPiece = std::function<LibraryResult<void>()>;
// Turns every row of the source into an orphan, except the rows inside `spared` (folders
// relative to the root: "A" spares "A/x.txt", not "AB/x.txt"). In pieces by id, each
// its own write (core/store/pieces.hpp): not inside the caller's transaction.
// `last_piece` runs in the piece that orphans the last rows, so what it writes commits
// together with them.
[[nodiscard]] LibraryResult<void> orphan_source_documents(Store& store, std::int64_t source_id,
                                                          std::span<const std::string> spared = {},
                                                          const LastPiece& last_piece = {});
// The statement of one of its pieces: ?1 and ?2 the ids after and up to which it goes,
// ?3 the source, ?4 the spared folders as a JSON array. It finds its rows by the id
// range ("+source_id" keeps SQLite off the (source_id, rel_path) index, through which
// every piece would pass every row of the source, however few it changes).
inline constexpr std::string_view ORPHAN_PIECE_SQL =
    "UPDATE documents SET status = 'orphan', rel_path = '#orphan#' || id "
    "WHERE id > ?1 AND id <= ?2 AND +source_id = ?3 AND status != 'orphan' "
    "AND NOT EXISTS (SELECT 1 FROM json_each(?4) AS f "
    "WHERE substr(documents.rel_path, 1, length(f.value) + 1) = f.value || '/')";
// Deletes a row with its chunks and vectors.
[[nodiscard]] LibraryResult<void> remove_document(Store& store, std::int64_t document_id);
// Deletes the source's orphans with their chunks and vectors, in pieces each its own
// write: not inside the caller's transaction. With `root_changed`, a pass of the old root
// stops before the first piece written after a root change began: those orphans are the
// new root's to take back by content.
[[nodiscard]] LibraryResult<void> remove_orphans(Store& store, std::int64_t source_id,
                                                 const std::function<bool()>& root_changed = {});
// After the job's last pass: the source's queued rows whose error says locked become
// errors, keeping their text.
[[nodiscard]] LibraryResult<void> mark_locked_as_errors(Store& store, std::int64_t source_id);

// Queues every non-orphan image, PDF and Word document again, error and hash cleared,
// so the next index run reads it with or without image descriptions. Returns how many.
[[nodiscard]] LibraryResult<std::int64_t> requeue_for_vision(Store& store);

// Queues every unsupported image and PDF again with its error cleared, for text
// recognition switched on; indexed documents stay. Returns how many.
[[nodiscard]] LibraryResult<std::int64_t> requeue_unsupported_for_ocr(Store& store);

// Clearing the index: every document deleted (their chunks, vectors and full-text
// entries go with them, and stored answer sources lose their chunk) and every source's
// last_scan cleared, so the next scan reads the whole root again. Begun by one short
// write that clears last_scan and leaves a mark in the settings (`clearing_index`);
// finished by deleting the documents in pieces, each its own write, the last taking the
// mark away. A clear ended midway (a crash, a signal) leaves the mark: the library then
// holds whole documents, fewer of them, and whoever finds the mark finishes the clear
// before anything else is written (the next start, the next scan). Neither runs inside
// the caller's transaction; the caller keeps scans out meanwhile (`job_busy`).
[[nodiscard]] LibraryResult<void> begin_clearing_index(Store& store);
[[nodiscard]] LibraryResult<void> finish_clearing_index(Store& store);
// Whether a clear was begun and not finished.
[[nodiscard]] LibraryResult<bool> is_clearing_index(Store& store);

// One document of the user's list: every row but the orphans, with its chunk count.
struct DocumentListRow {
  std::int64_t id = 0;
  std::string rel_path;
  std::string title;
  std::string status;  // "queued", "indexed", "unsupported" or "error"
  std::string error;   // empty when there is none
  std::string availability;
  std::optional<std::int64_t> size;  // none while the column is NULL
  std::int64_t chunks = 0;
};

// The list ordered by rel_path byte for byte; a failure on any row returns no rows.
[[nodiscard]] LibraryResult<std::vector<DocumentListRow>> list_document_rows(Store& store);

// What changed in the list since an earlier answer, from the library's change log
// (`document_changes`): the cost follows the number of changes, not of documents.
struct DocumentListChanges {
  std::int64_t mark = 0;  // handed back as `since`, it asks for the changes after this answer
  bool full = false;      // `rows` is the whole list
  std::vector<DocumentListRow> rows;  // full: every row; else those added or changed; by rel_path
  std::vector<std::int64_t> removed;  // ids no longer listed (deleted or orphaned), ascending
};

// The changes after `since`, read in one snapshot so that the mark covers exactly what is
// returned. A negative `since`, one above every mark this library has given (a mark of
// another library file), or one older than the log keeps (more than 65 536 changes ago)
// answers the whole list.
[[nodiscard]] LibraryResult<DocumentListChanges> list_document_changes(Store& store,
                                                                       std::int64_t since);

// One chunk with its document, as the page's source panel shows it.
struct SourcePassageRow {
  std::int64_t document_id = 0;
  std::string rel_path;
  std::string title;
  std::string heading_path;
  std::string text;
  std::string locator_json;  // as stored; the caller reads it leniently
  std::string document_status;
  std::string version;  // the document's hash; empty while it has none
};

// The chunk `chunk_id` with its document; none when there is no such chunk.
[[nodiscard]] LibraryResult<std::optional<SourcePassageRow>> read_source_passage(
    Store& store, std::int64_t chunk_id);

// One row as the scan compares it with the listing.
struct KnownDocument {
  std::int64_t id = 0;
  std::string_view rel_path;  // valid until the next row is read
  std::optional<std::int64_t> size;
  std::optional<std::int64_t> mtime;
  std::optional<DocumentStatus> status;  // none for a text that is no status
  DocumentErrorKind error = DocumentErrorKind::None;
  bool available = true;
};

// The source's rows, orphans included, in the table's order (no order the caller may
// rely on), read one at a time without a copy.
class KnownDocuments {
 public:
  [[nodiscard]] static LibraryResult<KnownDocuments> open(Store& store, std::int64_t source_id);
  // The next row, or null after the last; valid until the next call.
  [[nodiscard]] LibraryResult<const KnownDocument*> next();

 private:
  explicit KnownDocuments(Statement statement) : statement_(std::move(statement)) {}
  Statement statement_;
  KnownDocument row_;
};

// A file as the listing shows it, to be written into its row.
struct ListedDocument {
  std::string_view rel_path;
  std::string_view title;
  std::string_view media_type;
  std::int64_t size = 0;
  std::int64_t mtime = 0;
  bool supported = false;
};

// The scan's writes of one listing, each statement prepared once: inserts and updates of
// listed files (a supported file is queued with no error; an unsupported one says why,
// so it is queued again once its format is read) and what becomes of rows not listed.
class ListingWrites {
 public:
  [[nodiscard]] static LibraryResult<ListingWrites> prepare(Store& store);
  // A new row of the source.
  [[nodiscard]] LibraryResult<void> insert(std::int64_t source_id, const ListedDocument& file);
  // A changed file: size, mtime, media type, status and error anew. An orphan stays one
  // (a root changed since the listing made it so).
  [[nodiscard]] LibraryResult<void> update(std::int64_t document_id, const ListedDocument& file);
  // A row seen again, or not: as set_document_availability.
  [[nodiscard]] LibraryResult<void> set_availability(std::int64_t document_id, bool available);
  // A row not listed: as orphan_document and remove_document.
  [[nodiscard]] LibraryResult<void> orphan(std::int64_t document_id);
  [[nodiscard]] LibraryResult<void> remove(std::int64_t document_id);

 private:
  ListingWrites(Statement insert, Statement update, Statement availability, Statement orphan,
                Statement remove)
      : insert_(std::move(insert)),
        update_(std::move(update)),
        availability_(std::move(availability)),
        orphan_(std::move(orphan)),
        remove_(std::move(remove)) {}
  Statement insert_;
  Statement update_;
  Statement availability_;
  Statement orphan_;
  Statement remove_;
};

// One row as indexing reads it.
struct QueuedDocument {
  std::int64_t id = 0;
  std::string rel_path;
  std::string media_type;
  std::optional<std::string> hash;
  bool available = true;
};

// The statements indexing runs on the table, prepared once per run and kept across its
// documents; must not outlive the Database it was prepared on. A file read whole is
// within reach: the three writes after a read (unsupported, unchanged, indexed) make its
// row available again, whatever a failing drive or a listing that missed it had made it.
class IndexingRows {
 public:
  [[nodiscard]] static LibraryResult<IndexingRows> prepare(Database& db);

  // The source's documents to read, in id order: the queued ones, and the indexed ones
  // whose last read failed for their drive (their chunks kept meanwhile), which are read
  // again without being queued, so that a read failing again changes nothing.
  [[nodiscard]] LibraryResult<std::vector<QueuedDocument>> queued(std::int64_t source_id);
  // Deletes the row; its chunks and vectors go with it.
  [[nodiscard]] LibraryResult<void> remove(std::int64_t id);
  // Sets only the error text; the row stays queued.
  [[nodiscard]] LibraryResult<void> set_error_only(std::int64_t id, std::string_view text);
  // A file whose drive failed while it was read: the row is left as its last read made
  // it, with `text` as its error, which has every run read it again (queued() above),
  // and marked unavailable, as under a drive that is gone: a row with chunks is indexed
  // again and keeps them for the drive's return; one without stays queued. A read that
  // fails so again writes the same values, which the change log does not note.
  [[nodiscard]] LibraryResult<void> set_unreachable(std::int64_t id, std::string_view text);
  // Status "unsupported" with its reason, the hash and the metadata it was read under.
  // False when the row is no longer a current document (a root change made it an
  // orphan): every write here leaves an orphan as it is.
  [[nodiscard]] LibraryResult<bool> set_unsupported(std::int64_t id, std::string_view text,
                                                    std::string_view hash,
                                                    const platform::FileMetadata& meta);
  // Status "indexed" for content already stored: only size and time are new.
  [[nodiscard]] LibraryResult<void> set_unchanged(std::int64_t id,
                                                  const platform::FileMetadata& meta);
  // Status "indexed" with the new content's title and hash; false as set_unsupported.
  [[nodiscard]] LibraryResult<bool> set_indexed(std::int64_t id, std::string_view title,
                                                std::string_view hash,
                                                const platform::FileMetadata& meta);
  // Orphans of any source with this hash and title, in the database's order.
  [[nodiscard]] LibraryResult<std::vector<std::int64_t>> orphans_with(std::string_view hash,
                                                                      std::string_view title);

 private:
  IndexingRows(Database& db, Statement remove, Statement set_error_only, Statement set_unreachable,
               Statement set_unsupported, Statement set_unchanged, Statement set_indexed,
               Statement orphans_with)
      : db_(&db),
        remove_(std::move(remove)),
        set_error_only_(std::move(set_error_only)),
        set_unreachable_(std::move(set_unreachable)),
        set_unsupported_(std::move(set_unsupported)),
        set_unchanged_(std::move(set_unchanged)),
        set_indexed_(std::move(set_indexed)),
        orphans_with_(std::move(orphans_with)) {}

  Database* db_;
  Statement remove_, set_error_only_, set_unreachable_, set_unsupported_, set_unchanged_,
      set_indexed_, orphans_with_;
};

// The number of non-orphan documents of each status, ordered by status (byte order).
[[nodiscard]] LibraryResult<std::vector<std::pair<std::string, std::int64_t>>>
count_documents_by_status(Store& store);

}  // namespace tavro
