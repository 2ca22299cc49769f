/*
 * Holds the documents-table work that scanning, indexing, the list page and clearing the index
 * share. It maps status texts, classes stored error texts by prefix, and writes single rows. It
 * also orphans and deletes rows in pieces, reads the change log for the page and steps through a
 * source's rows. An orphan keeps status 'orphan' with rel_path '#orphan#' plus its id, and writes
 * meant for current documents carry status != 'orphan', so a row once orphaned stays one. Bulk
 * writes run through write_in_pieces, whose callback returns true while another piece is needed.
 * KnownDocuments, ListingWrites and IndexingRows are built by a static open or prepare and reuse
 * their statements for every row.
 */
#include "core/index/documents.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/store/pieces.hpp"

namespace tavro {
namespace {

// One table serves both directions of the status mapping. A status missing here gives an empty
// view in document_status_text.
constexpr std::array<std::pair<DocumentStatus, std::string_view>, 5> STATUS_TEXTS{{
    {DocumentStatus::Queued, "queued"},
    {DocumentStatus::Indexed, "indexed"},
    {DocumentStatus::Unsupported, "unsupported"},
    {DocumentStatus::Error, "error"},
    {DocumentStatus::Orphan, "orphan"},
}};

// How a stored error text begins for each kind that decisions depend on. The SQL of
// mark_locked_as_errors and of IndexingRows::queued binds the same prefixes.
constexpr std::string_view UNSUPPORTED_FORMAT_PREFIX = "formatet";
// document_error_kind tests these prefixes with starts_with in a fixed order, so a text is classed
// by the first one it begins with.
constexpr std::string_view LOCKED_PREFIX = "låst";
constexpr std::string_view UNREAD_MEDIA_TYPE_PREFIX = "mediatypen ";
constexpr std::string_view UNREACHABLE_PREFIX = "enheten kunde inte läsas";
// What an earlier build wrote for every failed read, the failure's code at its end.
constexpr std::string_view READ_FAILED_PREFIX = "kunde inte läsa filen: ";
// Searched from the end, so the last occurrence in a text supplies the code.
constexpr std::string_view CODE_MARK = "(felkod ";

// The code N of a "kunde inte läsa filen: … (felkod N)" text; none for any other text.
std::optional<int> read_failure_code(std::string_view text) {
  // A text must both start with the read-failure prefix and end in ')'.
  if (!text.starts_with(READ_FAILED_PREFIX) || !text.ends_with(')')) return std::nullopt;
  const auto mark = text.rfind(CODE_MARK);
  if (mark == std::string_view::npos) return std::nullopt;
  // The digits lie between the mark and the final ')'. With the mark at index 30 in a 41-character
  // text, they start at 38 and run 41 - 1 - 30 - 8 = 2 characters.
  const std::string_view digits =
      text.substr(mark + CODE_MARK.size(), text.size() - 1 - mark - CODE_MARK.size());
  int code = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code);
  // from_chars must consume every digit: "23x", no digits at all, or a value too large for int
  // each give no code.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return code;
}

// Availability is a current document's: an orphan's stays as the change made it.
constexpr std::string_view SET_AVAILABILITY_SQL =
    "UPDATE documents SET availability = ?2 WHERE id = ?1 AND status != 'orphan'";
// rel_path becomes '#orphan#' plus the id, for example '#orphan#42', so each orphan's path is
// unique and remove_orphans can find them by a range on the index. Availability resets to
// 'available'.
constexpr std::string_view ORPHAN_DOCUMENT_SQL =
    "UPDATE documents SET status = 'orphan', rel_path = '#orphan#' || id, "
    "availability = 'available' WHERE id = ?1";
constexpr std::string_view REMOVE_DOCUMENT_SQL = "DELETE FROM documents WHERE id = ?1";

std::string_view availability_text(bool available) {
  return available ? "available" : "unavailable";
}

// A listed file the scanner can read is queued for indexing; any other is stored as unsupported at
// once.
std::string_view status_for(const ListedDocument& file) {
  return document_status_text(file.supported ? DocumentStatus::Queued
                                             : DocumentStatus::Unsupported);
}

std::string_view error_for(const ListedDocument& file) {
  // A literal, not an empty view: a view without data would be bound as NULL.
  return file.supported ? std::string_view("") : UNSUPPORTED_FORMAT_TEXT;
}

// The first piece of a delete of documents: a few, since each may take hundreds of
// chunks with it; the pieces after it follow their time (core/store/pieces.hpp).
constexpr std::int64_t ORPHANS_PER_FIRST_DELETE = 16;

// The settings key that marks a clear of the index begun and not yet ended.
constexpr std::string_view CLEARING_INDEX_KEY = "clearing_index";

// Binds, runs and resets a statement that returns no rows, ready for the next document.
template <class... Args>
LibraryResult<void> run_once(Statement& statement, const Args&... args) {
  statement.reset();  // after a failed run too
  statement.bind_all(args...);
  TAVRO_TRY(statement.run());
  // A second reset after success leaves no statement mid-run between documents.
  statement.reset();
  return {};
}

}  // namespace

// Linear search over the table.
std::string_view document_status_text(DocumentStatus status) {
  for (const auto& [value, text] : STATUS_TEXTS) {
    if (value == status) return text;
  }
  return {};
}

// Exact, case-sensitive match; any other text gives no value.
std::optional<DocumentStatus> parse_document_status(std::string_view text) {
  for (const auto& [value, name] : STATUS_TEXTS) {
    if (name == text) return value;
  }
  return std::nullopt;
}

// Checks run in order: an empty text, then the four fixed prefixes, then the code of a
// read-failure text. A device error code counts as Unreachable, and a refusal code as Refused. Any
// other text, including a read-failure text whose code is neither, is Other.
DocumentErrorKind document_error_kind(std::string_view text) {
  if (text.empty()) return DocumentErrorKind::None;
  if (text.starts_with(UNSUPPORTED_FORMAT_PREFIX)) return DocumentErrorKind::UnsupportedFormat;
  if (text.starts_with(LOCKED_PREFIX)) return DocumentErrorKind::Locked;
  if (text.starts_with(UNREAD_MEDIA_TYPE_PREFIX)) return DocumentErrorKind::UnreadMediaType;
  if (text.starts_with(UNREACHABLE_PREFIX)) return DocumentErrorKind::Unreachable;
  if (const auto code = read_failure_code(text)) {
    if (platform::is_device_error(*code)) return DocumentErrorKind::Unreachable;
    if (platform::is_refusal_error(*code)) return DocumentErrorKind::Refused;
  }
  return DocumentErrorKind::Other;
}

std::string unreachable_file_text(const platform::FileError& error) {
  return unreachable_file_text(error.text());
}

// The text begins with UNREACHABLE_PREFIX, so document_error_kind classes it Unreachable, and
// IndexingRows::queued reads an indexed row carrying it again.
std::string unreachable_file_text(std::string_view error_text) {
  return std::string(UNREACHABLE_PREFIX) + ": " + std::string(error_text) +
         "; filen läses igen när enheten svarar";
}

LibraryResult<std::int64_t> count_queued_documents(Store& store, std::int64_t source_id) {
  return store.db().query_int64(
      "SELECT COUNT(*) FROM documents WHERE source_id = ?1 AND status = 'queued'", source_id);
}

// An orphan is left as it is, and the statement still succeeds with no row changed.
LibraryResult<void> mark_document_error(Store& store, std::int64_t document_id,
                                        std::string_view message) {
  return store.db().execute(
      "UPDATE documents SET status = 'error', error = ?2 WHERE id = ?1 AND status != 'orphan'",
      document_id, message);
}

LibraryResult<std::int64_t> count_chunks_of_document(Store& store, std::int64_t document_id) {
  return store.db().query_int64("SELECT COUNT(*) FROM chunks WHERE document_id = ?1", document_id);
}

// MARK_UNAVAILABLE_PIECE_SQL yields one id per row it marks. The loop counts them and keeps the
// largest as the next piece's start. With no rows, last_id stays at after and rows is 0.
LibraryResult<MarkedRows> mark_source_unavailable(Store& store, std::int64_t source_id,
                                                  std::int64_t after, std::int64_t limit) {
  auto mark = TAVRO_TRY(store.db().prepare(MARK_UNAVAILABLE_PIECE_SQL));
  mark.bind_all(after, source_id, limit);
  MarkedRows marked{.last_id = after};
  while (TAVRO_TRY(mark.step())) {
    marked.last_id = std::max(marked.last_id, mark.column_int64(0));
    ++marked.rows;
  }
  return marked;
}

LibraryResult<void> set_document_availability(Store& store, std::int64_t document_id,
                                              bool available) {
  return store.db().execute(SET_AVAILABILITY_SQL, document_id, availability_text(available));
}

// Takes any row, orphan or not.
LibraryResult<void> orphan_document(Store& store, std::int64_t document_id) {
  return store.db().execute(ORPHAN_DOCUMENT_SQL, document_id);
}

// Example with ids 1 to 250 and a limit of 100: pieces cover 1–100 and 101–200 and return true,
// then 201–250 holds 50 rows, so last_piece runs and the loop ends. The id range counts rows of
// every source, so a piece may orphan fewer than limit of this source's rows.
LibraryResult<void> orphan_source_documents(Store& store, std::int64_t source_id,
                                            std::span<const std::string> spared,
                                            const LastPiece& last_piece) {
  // A piece is a range of ids, so each finds its rows without passing the ones before.
  Database& db = store.db();
  auto range_end = TAVRO_TRY(db.prepare(
      "SELECT MAX(id), COUNT(*) FROM (SELECT id FROM documents WHERE id > ?1 ORDER BY id "
      "LIMIT ?2)"));
  auto orphan = TAVRO_TRY(db.prepare(ORPHAN_PIECE_SQL));
  // All spared paths travel as one JSON array text in one bound parameter, however many there are.
  const std::string spared_json = nlohmann::json(spared).dump();
  std::int64_t after = 0;
  return write_in_pieces(db, [&](std::int64_t limit) -> LibraryResult<bool> {
    range_end.reset();
    range_end.bind_all(after, limit);
    std::int64_t last = after;
    std::int64_t rows = 0;
    if (TAVRO_TRY(range_end.step())) {
      // MAX over no rows is NULL, hence the fallback to after.
      last = range_end.column_optional_int64(0).value_or(after);
      rows = range_end.column_int64(1);
    }
    range_end.reset();
    // A piece with no ids left runs no update.
    if (rows > 0) TAVRO_TRY(run_once(orphan, after, last, source_id, spared_json));
    after = last;
    // A full piece may have more rows behind it; a short one reached the table's end.
    if (rows == limit) return true;
    // The last piece saw every row there is, for no other writer came between its
    // look and its update.
    if (last_piece) TAVRO_TRY(last_piece());
    return false;
  });
}

LibraryResult<void> remove_document(Store& store, std::int64_t document_id) {
  return store.db().execute(REMOVE_DOCUMENT_SQL, document_id);
}

LibraryResult<void> remove_orphans(Store& store, std::int64_t source_id,
                                   const std::function<bool()>& root_changed) {
  // Both statements that make orphans set rel_path to "#orphan#" and the id, so the
  // (source_id, rel_path) index finds them all without reading the source's other rows.
  // In pieces, each its own write: with their chunks, full-text entries and cascades,
  // thousands at once held the write lock long enough to keep a question's or a folder
  // rule's write waiting. An orphan left by a failure is deleted next time.
  auto batch = TAVRO_TRY(store.db().prepare(
      "DELETE FROM documents WHERE id IN (SELECT id FROM documents WHERE source_id = ?1 "
      "AND rel_path >= '#orphan#' AND rel_path < '#orphan$' AND status = 'orphan' "
      "LIMIT ?2)"));
  return write_in_pieces(
      store.db(),
      [&](std::int64_t limit) -> LibraryResult<bool> {
        // A change of the source's root stops the deletes between pieces. The rest stay orphans
        // for a later call.
        if (root_changed && root_changed()) return false;
        TAVRO_TRY(run_once(batch, source_id, limit));
        // changes() counts the rows of the last statement on this connection, so fewer than limit
        // means no matching orphan was left.
        return store.db().changes() == limit;
      },
      PieceSize{ORPHANS_PER_FIRST_DELETE});
}

// Only queued rows whose error begins with the locked prefix become errors. substr and length both
// count characters, so the comparison lines up.
LibraryResult<void> mark_locked_as_errors(Store& store, std::int64_t source_id) {
  return store.db().execute(
      "UPDATE documents SET status = 'error' WHERE source_id = ?1 AND status = 'queued' "
      "AND substr(error, 1, length(?2)) = ?2",
      source_id, LOCKED_PREFIX);
}

// Requeues images, PDFs and word-processing files that are not orphans, and clears their hash so
// no stored digest remains to compare against on the next read. changes() right after gives the
// count touched.
LibraryResult<std::int64_t> requeue_for_vision(Store& store) {
  TAVRO_TRY(
      store.db().execute("UPDATE documents SET status = 'queued', error = '', hash = NULL "
                         "WHERE status != 'orphan' AND (media_type LIKE 'image/%' OR media_type = "
                         "'application/pdf' OR media_type LIKE '%wordprocessingml%')"));
  return store.db().changes();
}

// Unlike requeue_for_vision, it keeps the hash and touches only unsupported rows.
LibraryResult<std::int64_t> requeue_unsupported_for_ocr(Store& store) {
  TAVRO_TRY(store.db().execute(
      "UPDATE documents SET status = 'queued', error = '' WHERE status = 'unsupported' AND "
      "(media_type LIKE 'image/%' OR media_type = 'application/pdf')"));
  return store.db().changes();
}

// Clearing every source's last_scan and setting the mark commit together in one transaction.
LibraryResult<void> begin_clearing_index(Store& store) {
  Database& db = store.db();
  auto transaction = TAVRO_TRY(Transaction::begin(db));
  TAVRO_TRY(db.execute("UPDATE sources SET last_scan = NULL"));
  TAVRO_TRY(
      db.execute("INSERT INTO settings(key, value) VALUES (?1, '1') "
                 "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                 CLEARING_INDEX_KEY));
  return transaction.commit();
}

// Tests only that the key exists; the stored value is not read.
LibraryResult<bool> is_clearing_index(Store& store) {
  return TAVRO_TRY(store.db().query_int64("SELECT COUNT(*) FROM settings WHERE key = ?1",
                                          CLEARING_INDEX_KEY)) > 0;
}

// Each piece deletes the lowest remaining ids. A failing piece leaves through TAVRO_TRY with the
// mark still set, so is_clearing_index keeps reporting true until a later call ends the clear.
LibraryResult<void> finish_clearing_index(Store& store) {
  Database& db = store.db();
  // From the lowest id on: the rows before are gone, so each piece starts at its own.
  auto batch = TAVRO_TRY(db.prepare(
      "DELETE FROM documents WHERE id IN (SELECT id FROM documents ORDER BY id LIMIT ?1)"));
  return write_in_pieces(
      db,
      [&](std::int64_t limit) -> LibraryResult<bool> {
        TAVRO_TRY(run_once(batch, limit));
        // A full piece is followed by another even when it took the last rows. That next piece
        // deletes none and ends the clear.
        if (db.changes() == limit) return true;
        // The last piece ends the clear: the mark goes with the last rows, and a scan
        // that ran while it was set (none should) is forgotten again.
        TAVRO_TRY(db.execute("UPDATE sources SET last_scan = NULL"));
        TAVRO_TRY(db.execute("DELETE FROM settings WHERE key = ?1", CLEARING_INDEX_KEY));
        return false;
      },
      PieceSize{ORPHANS_PER_FIRST_DELETE});
}

LibraryResult<KnownDocuments> KnownDocuments::open(Store& store, std::int64_t source_id) {
  // "+source_id" keeps SQLite off the (source_id, rel_path) index: reading through it
  // costs a seek into the table for every row, the table's own order none.
  auto statement = TAVRO_TRY(store.db().prepare(
      "SELECT id, rel_path, size, mtime, status, error, availability FROM documents "
      "WHERE +source_id = ?1"));
  statement.bind(1, source_id);
  return KnownDocuments(std::move(statement));
}

// Returns a pointer to one row object whose contents each call replaces, or nullptr after the last
// row. An unknown status text leaves status empty, and the error text is reduced to its kind.
LibraryResult<const KnownDocument*> KnownDocuments::next() {
  if (!TAVRO_TRY(statement_.step())) return nullptr;
  const Statement& row = statement_;
  row_.id = row.column_int64(0);
  row_.rel_path = row.column_text_view(1);
  row_.size = row.column_optional_int64(2);
  row_.mtime = row.column_optional_int64(3);
  row_.status = parse_document_status(row.column_text_view(4));
  row_.error = document_error_kind(row.column_text_view(5));
  row_.available = row.column_text_view(6) == "available";
  return &row_;
}

namespace {

// list_row reads these eight columns by position, so the two must change together. The last column
// counts each document's chunks through a correlated subquery.
constexpr std::string_view LIST_COLUMNS =
    "SELECT d.id, d.rel_path, d.title, d.status, d.error, d.availability, d.size,\n"
    " (SELECT COUNT(*) FROM chunks c WHERE c.document_id = d.id)\n";

DocumentListRow list_row(Statement& stmt) {
  return DocumentListRow{stmt.column_int64(0), stmt.column_text(1), stmt.column_text(2),
                         stmt.column_text(3),  stmt.column_text(4), stmt.column_text(5),
                         stmt.column_optional_int64(6), stmt.column_int64(7)};
}

// A read transaction: every statement inside it sees the same committed state. Ended by
// rolling back, which for a reader only lets go of its snapshot.
class ReadSnapshot {
 public:
  explicit ReadSnapshot(Database& db) : db_(db) {}
  ReadSnapshot(const ReadSnapshot&) = delete;
  ReadSnapshot& operator=(const ReadSnapshot&) = delete;
  // Rolls back only if begin succeeded. The result is dropped, since a destructor cannot report
  // it.
  ~ReadSnapshot() {
    if (begun_) (void)db_.execute_batch("ROLLBACK");
  }
  [[nodiscard]] LibraryResult<void> begin() {
    // A deferred transaction fixes its snapshot at the first read inside it, the MAX(seq) query
    // below.
    TAVRO_TRY(db_.execute_batch("BEGIN DEFERRED"));
    begun_ = true;
    return {};
  }

 private:
  Database& db_;
  bool begun_ = false;
};

}  // namespace

// Orphans are left out, and rows come in rel_path order.
LibraryResult<std::vector<DocumentListRow>> list_document_rows(Store& store) {
  auto stmt = TAVRO_TRY(store.db().prepare(
      std::string(LIST_COLUMNS) + " FROM documents d WHERE d.status != 'orphan' ORDER BY d.rel_path"));
  std::vector<DocumentListRow> rows;
  while (TAVRO_TRY(stmt.step())) rows.push_back(list_row(stmt));
  return rows;
}

LibraryResult<DocumentListChanges> list_document_changes(Store& store, std::int64_t since) {
  Database& db = store.db();
  ReadSnapshot snapshot(db);
  TAVRO_TRY(snapshot.begin());
  DocumentListChanges changes;
  changes.mark = TAVRO_TRY(db.query_int64("SELECT IFNULL(MAX(seq), 0) FROM document_changes"));
  // The log keeps every change numbered above one less than its oldest row (it is
  // trimmed from the front); an older mark may have missed some.
  const std::int64_t known_after =
      TAVRO_TRY(db.query_int64("SELECT IFNULL(MIN(seq), 1) - 1 FROM document_changes"));
  // With log rows 40 to 90, mark is 90 and known_after is 39. A since of 39 or more, up to 90,
  // gets changes only; 38, 95 or -1 gets the whole list. An empty log gives mark 0, so since 0
  // gets no changes.
  changes.full = since < 0 || since > changes.mark || since < known_after;
  if (changes.full) {
    // Read inside the snapshot, so the rows match the mark returned with them.
    changes.rows = TAVRO_TRY(list_document_rows(store));
    return changes;
  }
  // Current rows changed after since, each listed once however many log entries name it.
  auto rows = TAVRO_TRY(db.prepare(std::string(LIST_COLUMNS) +
                                   " FROM documents d WHERE d.id IN (SELECT document_id FROM "
                                   "document_changes WHERE seq > ?1) AND d.status != 'orphan' "
                                   "ORDER BY d.rel_path"));
  rows.bind(1, since);
  while (TAVRO_TRY(rows.step())) changes.rows.push_back(list_row(rows));
  // Ids logged after since that have no current row, whether deleted or orphaned, are reported as
  // removed, each once and in id order.
  auto removed = TAVRO_TRY(db.prepare(
      "SELECT DISTINCT x.document_id FROM document_changes x WHERE x.seq > ?1 AND NOT EXISTS "
      "(SELECT 1 FROM documents d WHERE d.id = x.document_id AND d.status != 'orphan') "
      "ORDER BY x.document_id"));
  removed.bind(1, since);
  while (TAVRO_TRY(removed.step())) changes.removed.push_back(removed.column_int64(0));
  return changes;
}

// No chunk with that id gives nullopt. A NULL hash becomes empty text in version.
LibraryResult<std::optional<SourcePassageRow>> read_source_passage(Store& store,
                                                                   std::int64_t chunk_id) {
  auto row = TAVRO_TRY(store.db().prepare(
      "SELECT c.document_id, d.rel_path, d.title, c.heading_path, c.text, c.locator_json, "
      "d.status, COALESCE(d.hash, '') FROM chunks c JOIN documents d ON d.id = c.document_id "
      "WHERE c.id = ?1"));
  row.bind(1, chunk_id);
  if (!TAVRO_TRY(row.step())) return std::nullopt;
  return SourcePassageRow{.document_id = row.column_int64(0),
                          .rel_path = row.column_text(1),
                          .title = row.column_text(2),
                          .heading_path = row.column_text(3),
                          .text = row.column_text(4),
                          .locator_json = row.column_text(5),
                          .document_status = row.column_text(6),
                          .version = row.column_text(7)};
}

// Five statements are reused for each listed file. insert and update bind their fields from the
// ListedDocument.
LibraryResult<ListingWrites> ListingWrites::prepare(Store& store) {
  auto insert = TAVRO_TRY(store.db().prepare(
      "INSERT INTO documents(source_id, rel_path, title, media_type, size, mtime, status, error) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"));
  auto update = TAVRO_TRY(store.db().prepare(
      "UPDATE documents SET size = ?2, mtime = ?3, status = ?4, media_type = ?5, error = ?6 "
      "WHERE id = ?1 AND status != 'orphan'"));
  auto availability = TAVRO_TRY(store.db().prepare(SET_AVAILABILITY_SQL));
  auto orphan = TAVRO_TRY(store.db().prepare(ORPHAN_DOCUMENT_SQL));
  auto remove = TAVRO_TRY(store.db().prepare(REMOVE_DOCUMENT_SQL));
  return ListingWrites(std::move(insert), std::move(update), std::move(availability),
                       std::move(orphan), std::move(remove));
}

LibraryResult<void> ListingWrites::insert(std::int64_t source_id, const ListedDocument& file) {
  // Resets before binding only, so a failed earlier run does not block the new one.
  insert_.reset();
  insert_.bind_all(source_id, file.rel_path, file.title, file.media_type, file.size, file.mtime,
                   status_for(file), error_for(file));
  return insert_.run();
}

LibraryResult<void> ListingWrites::update(std::int64_t document_id, const ListedDocument& file) {
  update_.reset();
  update_.bind_all(document_id, file.size, file.mtime, status_for(file), file.media_type,
                   error_for(file));
  return update_.run();
}

LibraryResult<void> ListingWrites::set_availability(std::int64_t document_id, bool available) {
  return run_once(availability_, document_id, availability_text(available));
}

LibraryResult<void> ListingWrites::orphan(std::int64_t document_id) {
  return run_once(orphan_, document_id);
}

LibraryResult<void> ListingWrites::remove(std::int64_t document_id) {
  return run_once(remove_, document_id);
}

// The third statement keeps a row that has chunks searchable: it becomes 'indexed' and
// 'unavailable' with its error, while a row with no chunks keeps its status.
LibraryResult<IndexingRows> IndexingRows::prepare(Database& db) {
  // Every write is to a current document: a row a root change made an orphan after the
  // run read its queue stays one, whichever of the two writes first.
  return IndexingRows(
      db, TAVRO_TRY(db.prepare("DELETE FROM documents WHERE id = ?1 AND status != 'orphan'")),
      TAVRO_TRY(db.prepare("UPDATE documents SET error = ?2 WHERE id = ?1 AND status != 'orphan'")),
      TAVRO_TRY(
          db.prepare("UPDATE documents SET error = ?2, availability = 'unavailable', "
                     "status = CASE WHEN EXISTS (SELECT 1 FROM chunks WHERE document_id = ?1) "
                     "THEN 'indexed' ELSE status END WHERE id = ?1 AND status != 'orphan'")),
      TAVRO_TRY(db.prepare("UPDATE documents SET status = 'unsupported', error = ?2, hash = ?3, "
                           "size = ?4, mtime = ?5, availability = 'available' "
                           "WHERE id = ?1 AND status != 'orphan'")),
      TAVRO_TRY(db.prepare("UPDATE documents SET size = ?2, mtime = ?3, status = 'indexed', "
                           "error = '', availability = 'available' "
                           "WHERE id = ?1 AND status != 'orphan'")),
      TAVRO_TRY(db.prepare("UPDATE documents SET title = ?2, hash = ?3, size = ?4, mtime = ?5, "
                           "status = 'indexed', error = '', availability = 'available' "
                           "WHERE id = ?1 AND status != 'orphan'")),
      TAVRO_TRY(db.prepare(
          "SELECT id FROM documents WHERE status = 'orphan' AND hash = ?1 AND title = ?2")));
}

// Besides queued rows, it takes indexed rows whose error begins with UNREACHABLE_PREFIX. These are
// the ones set_unreachable kept searchable, read again here.
LibraryResult<std::vector<QueuedDocument>> IndexingRows::queued(std::int64_t source_id) {
  auto stmt = TAVRO_TRY(
      db_->prepare("SELECT id, rel_path, media_type, hash, availability FROM documents "
                   "WHERE source_id = ?1 AND (status = 'queued' OR (status = 'indexed' AND "
                   "substr(error, 1, length(?2)) = ?2)) ORDER BY id"));
  stmt.bind_all(source_id, UNREACHABLE_PREFIX);
  std::vector<QueuedDocument> out;
  while (TAVRO_TRY(stmt.step())) {
    out.push_back(QueuedDocument{stmt.column_int64(0), stmt.column_text(1), stmt.column_text(2),
                                 stmt.column_optional_text(3),
                                 stmt.column_text_view(4) == "available"});
  }
  return out;
}

LibraryResult<void> IndexingRows::remove(std::int64_t id) { return run_once(remove_, id); }

LibraryResult<void> IndexingRows::set_error_only(std::int64_t id, std::string_view text) {
  return run_once(set_error_only_, id, text);
}

LibraryResult<void> IndexingRows::set_unreachable(std::int64_t id, std::string_view text) {
  return run_once(set_unreachable_, id, text);
}

LibraryResult<bool> IndexingRows::set_unsupported(std::int64_t id, std::string_view text,
                                                  std::string_view hash,
                                                  const platform::FileMetadata& meta) {
  TAVRO_TRY(run_once(set_unsupported_, id, text, hash, static_cast<std::int64_t>(meta.size),
                     meta.mtime_ms));
  // false means the row became an orphan meanwhile, because the guarded UPDATE changed no row.
  return db_->changes() > 0;
}

LibraryResult<void> IndexingRows::set_unchanged(std::int64_t id,
                                                const platform::FileMetadata& meta) {
  return run_once(set_unchanged_, id, static_cast<std::int64_t>(meta.size), meta.mtime_ms);
}

LibraryResult<bool> IndexingRows::set_indexed(std::int64_t id, std::string_view title,
                                              std::string_view hash,
                                              const platform::FileMetadata& meta) {
  TAVRO_TRY(
      run_once(set_indexed_, id, title, hash, static_cast<std::int64_t>(meta.size), meta.mtime_ms));
  // false means the row became an orphan meanwhile, and the content just read was stored under no
  // row.
  return db_->changes() > 0;
}

LibraryResult<std::vector<std::int64_t>> IndexingRows::orphans_with(std::string_view hash,
                                                                    std::string_view title) {
  orphans_with_.reset();
  orphans_with_.bind_all(hash, title);
  std::vector<std::int64_t> ids;
  while (TAVRO_TRY(orphans_with_.step())) ids.push_back(orphans_with_.column_int64(0));
  orphans_with_.reset();
  return ids;
}

// Orphans are left out, and the counts come in status-text order.
LibraryResult<std::vector<std::pair<std::string, std::int64_t>>> count_documents_by_status(
    Store& store) {
  auto stmt = TAVRO_TRY(store.db().prepare(
      "SELECT status, COUNT(*) FROM documents WHERE status != 'orphan' GROUP BY status "
      "ORDER BY status"));
  std::vector<std::pair<std::string, std::int64_t>> counts;
  while (TAVRO_TRY(stmt.step())) counts.emplace_back(stmt.column_text(0), stmt.column_int64(1));
  return counts;
}

}  // namespace tavro
