/*
 * Keeps one indexing run's statements on the documents table. prepare prepares them once, and
 * run_once reuses them for each document by binding, running and resetting them. prepare fails
 * with the first statement that cannot be prepared. queued and delete_orphans prepare or execute
 * their SQL on each call, since each runs once per source. The single-row writes match rows by id
 * alone, with no check of status.
 */
#include "core/index/document_rows.hpp"

namespace tavro {
namespace {

// Binds, runs and resets a statement that returns no rows, ready for the next document.
template <class... Args>
LibraryResult<void> run_once(Statement& statement, const Args&... args) {
  // A failed run leaves through TAVRO_TRY before the reset below, so the next call clears that
  // state before it binds new values.
  statement.reset();  // after a failed run too
  statement.bind_all(args...);
  TAVRO_TRY(statement.run());
  statement.reset();
  return {};
}

}  // namespace

// Parameters follow the methods: ?1 is the row id, and ?2 onward are the values in argument order.
// A change on either side must keep the two aligned.
LibraryResult<DocumentRows> DocumentRows::prepare(Database& db) {
  return DocumentRows(
      db, TAVRO_TRY(db.prepare("DELETE FROM documents WHERE id = ?1")),
      TAVRO_TRY(db.prepare("UPDATE documents SET error = ?2 WHERE id = ?1")),
      TAVRO_TRY(db.prepare("UPDATE documents SET status = 'unsupported', error = ?2, hash = ?3, "
                           "size = ?4, mtime = ?5 WHERE id = ?1")),
      TAVRO_TRY(db.prepare("UPDATE documents SET size = ?2, mtime = ?3, status = 'indexed', "
                           "error = '' WHERE id = ?1")),
      TAVRO_TRY(db.prepare("UPDATE documents SET title = ?2, hash = ?3, size = ?4, mtime = ?5, "
                           "status = 'indexed', error = '' WHERE id = ?1")),
      TAVRO_TRY(db.prepare(
          "SELECT id FROM documents WHERE status = 'orphan' AND hash = ?1 AND title = ?2")));
}

LibraryResult<std::vector<QueuedDocument>> DocumentRows::queued(std::int64_t source_id) {
  auto stmt =
      TAVRO_TRY(db_->prepare("SELECT id, rel_path, media_type, hash FROM documents "
                             "WHERE source_id = ?1 AND status = 'queued' ORDER BY id"));
  stmt.bind(1, source_id);
  std::vector<QueuedDocument> out;
  // step yields true once per row. A NULL hash becomes an empty optional.
  while (TAVRO_TRY(stmt.step())) {
    out.push_back(QueuedDocument{stmt.column_int64(0), stmt.column_text(1), stmt.column_text(2),
                                 stmt.column_optional_text(3)});
  }
  return out;
}

LibraryResult<void> DocumentRows::remove(std::int64_t id) { return run_once(remove_, id); }

LibraryResult<void> DocumentRows::set_error_only(std::int64_t id, std::string_view text) {
  return run_once(set_error_only_, id, text);
}

LibraryResult<void> DocumentRows::set_unsupported(std::int64_t id, std::string_view text,
                                                  std::string_view hash,
                                                  const platform::FileMetadata& meta) {
  // meta.size is unsigned and is cast to the signed 64-bit integer that SQLite stores.
  return run_once(set_unsupported_, id, text, hash, static_cast<std::int64_t>(meta.size),
                  meta.mtime_ms);
}

LibraryResult<void> DocumentRows::set_unchanged(std::int64_t id,
                                                const platform::FileMetadata& meta) {
  return run_once(set_unchanged_, id, static_cast<std::int64_t>(meta.size), meta.mtime_ms);
}

LibraryResult<void> DocumentRows::set_indexed(std::int64_t id, std::string_view title,
                                              std::string_view hash,
                                              const platform::FileMetadata& meta) {
  return run_once(set_indexed_, id, title, hash, static_cast<std::int64_t>(meta.size),
                  meta.mtime_ms);
}

LibraryResult<std::vector<std::int64_t>> DocumentRows::orphans_with(std::string_view hash,
                                                                    std::string_view title) {
  // Resets on entry and on exit, because a failed step leaves through TAVRO_TRY mid-scan and the
  // next call must not resume it.
  orphans_with_.reset();
  orphans_with_.bind_all(hash, title);
  std::vector<std::int64_t> ids;
  while (TAVRO_TRY(orphans_with_.step())) ids.push_back(orphans_with_.column_int64(0));
  orphans_with_.reset();
  return ids;
}

// Deletes all of the source's orphans in one statement, not in pieces.
LibraryResult<void> DocumentRows::delete_orphans(std::int64_t source_id) {
  return db_->execute("DELETE FROM documents WHERE source_id = ?1 AND status = 'orphan'",
                      source_id);
}

}  // namespace tavro
