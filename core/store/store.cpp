#include "core/store/store.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <chrono>
#include <thread>

#include "core/store/schema.hpp"

namespace tavro {
namespace {

constexpr int BUSY_TIMEOUT_MS = 5000;
constexpr std::string_view PRAGMAS =
    "PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;";

// Switching a fresh file to write-ahead logging needs the exclusive lock, and SQLite
// answers "database is locked" at once, without its busy handler, while another
// connection is doing the same. The pragmas are idempotent, so they are simply tried
// again for as long as the busy timeout allows.
DbResult<void> execute_pragmas(Database& db) {
  const auto give_up =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(BUSY_TIMEOUT_MS);
  for (;;) {
    auto result = db.execute_batch(PRAGMAS);
    const auto* sqlite = result ? nullptr : std::get_if<DbError::Sqlite>(&result.error().value);
    if (sqlite == nullptr || (sqlite->code & 0xff) != SQLITE_BUSY ||
        std::chrono::steady_clock::now() >= give_up) {
      return result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

DbResult<std::uint32_t> read_user_version(Database& db) {
  const auto version = TAVRO_TRY(db.query_int64("PRAGMA user_version"));
  if (version < 0 || version > static_cast<std::int64_t>(UINT32_MAX)) {
    return std::unexpected(DbError(DbError::Sqlite{
        0, fmt::format("schemaversionen {} går inte att läsa som ett tal", version)}));
  }
  return static_cast<std::uint32_t>(version);
}

// Brings the file up to SCHEMA_VERSION, one script per transaction. The version is
// read again under the write lock before each script, so a second process opening
// the same fresh file at the same moment waits and then finds the work done.
DbResult<void> migrate(Database& db) {
  for (;;) {
    auto transaction = TAVRO_TRY(Transaction::begin(db));
    const std::uint32_t version = TAVRO_TRY(read_user_version(db));
    if (version > SCHEMA_VERSION) {
      return std::unexpected(DbError(DbError::SchemaTooNew{version, SCHEMA_VERSION}));
    }
    if (version == SCHEMA_VERSION) return transaction.commit();
    TAVRO_TRY(db.execute_batch(MIGRATIONS[version]));
    TAVRO_TRY(db.execute_batch(fmt::format("PRAGMA user_version = {};", version + 1)));
    TAVRO_TRY(transaction.commit());
  }
}

// The connection with its pragmas and the schema up to date. Its first statement opens
// the write-ahead log and its index beside the file.
DbResult<Database> open_connection(const std::filesystem::path& db_path) {
  auto db = TAVRO_TRY(Database::open(db_path));
  db.set_busy_timeout(BUSY_TIMEOUT_MS);
  TAVRO_TRY(execute_pragmas(db));
  // A file from a newer program is refused before anything is written to it.
  const std::uint32_t version = TAVRO_TRY(read_user_version(db));
  if (version > SCHEMA_VERSION) {
    return std::unexpected(DbError(DbError::SchemaTooNew{version, SCHEMA_VERSION}));
  }
  if (version < SCHEMA_VERSION) TAVRO_TRY(migrate(db));
  return db;
}

}  // namespace

LibraryResult<Store> open_store(const std::filesystem::path& db_path,
                                std::chrono::milliseconds settle_time) {
  auto db = open_connection(db_path);
  if (!db) {
    // The library's files are the first that any operation opens: descriptors or memory
    // this process lacked for them say nothing of the library, and the operation ends
    // here with the shortage, as it would for any other.
    if (const auto code = shortage_code(db.error())) {
      return std::unexpected(LibraryError(LibraryError::Shortage{*code}));
    }
    return std::unexpected(LibraryError(std::move(db.error())));
  }

  Store store(std::move(*db));
  store.settle_time_ = settle_time;
  return store;
}

LibraryResult<std::optional<std::int64_t>> first_source_id(Store& store) {
  auto stmt = TAVRO_TRY(store.db().prepare("SELECT id FROM sources ORDER BY id LIMIT 1"));
  if (!TAVRO_TRY(stmt.step())) return std::nullopt;
  return stmt.column_int64(0);
}

ServiceResult<std::int64_t> current_source(Store& store) {
  const auto id = TAVRO_TRY(first_source_id(store));
  if (!id) return std::unexpected(ServiceError(ServiceError::NoRoot{}));
  return *id;
}

LibraryResult<std::filesystem::path> source_root_path(Store& store, std::int64_t source_id) {
  auto stmt = TAVRO_TRY(store.db().prepare("SELECT root_path FROM sources WHERE id = ?1"));
  stmt.bind(1, source_id);
  if (!TAVRO_TRY(stmt.step())) return std::unexpected(LibraryError(Database::no_rows_error()));
  return std::filesystem::path(stmt.column_text(0));
}

}  // namespace tavro
