#include "core/store.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <chrono>
#include <thread>

#include "core/schema.hpp"
#include "core/service/service.hpp"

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
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(BUSY_TIMEOUT_MS);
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
    auto transaction = TAVRO_TRY(Transaction::begin(db, Transaction::Mode::Immediate));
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

// The oldest embedding profile with its id, or none when the table is empty.
DbResult<std::optional<std::pair<std::int64_t, EmbeddingProfile>>> read_oldest_profile(
    Database& db) {
  auto stmt = TAVRO_TRY(
      db.prepare("SELECT id, model, revision, quantization, dimensions, normalized, instruction "
                 "FROM embedding_profiles ORDER BY id LIMIT 1"));
  if (!TAVRO_TRY(stmt.step())) return std::nullopt;
  const std::int64_t dimensions = stmt.column_int64(4);
  if (dimensions < 0 || dimensions > static_cast<std::int64_t>(UINT32_MAX)) {
    return std::unexpected(DbError(DbError::Sqlite{
        0, fmt::format("embeddingprofilens dimension {} går inte att läsa", dimensions)}));
  }
  return std::pair{stmt.column_int64(0), EmbeddingProfile{
                                             .model = stmt.column_text(1),
                                             .revision = stmt.column_text(2),
                                             .quantization = stmt.column_text(3),
                                             .dimensions = static_cast<std::uint32_t>(dimensions),
                                             .normalized = stmt.column_int64(5) != 0,
                                             .instruction = stmt.column_text(6),
                                         }};
}

}  // namespace

LibraryResult<Store> open_store(const Service& service) {
  auto db = TAVRO_TRY(Database::open(service.db_path));
  db.set_busy_timeout(BUSY_TIMEOUT_MS);
  TAVRO_TRY(execute_pragmas(db));
  // A file from a newer program is refused before anything is written to it.
  const std::uint32_t version = TAVRO_TRY(read_user_version(db));
  if (version > SCHEMA_VERSION) {
    return std::unexpected(DbError(DbError::SchemaTooNew{version, SCHEMA_VERSION}));
  }
  if (version < SCHEMA_VERSION) TAVRO_TRY(migrate(db));

  Store store(std::move(db));
  store.settle_time_ = service.settle_time.get();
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

LibraryResult<std::int64_t> ensure_embedding_profile(Store& store,
                                                     const EmbeddingProfile& profile) {
  Database& db = store.db();
  // Under the write lock: two workers on an empty table must not both insert, or the
  // vectors stored under the newer id would never be found by vector search.
  auto transaction = TAVRO_TRY(Transaction::begin(db, Transaction::Mode::Immediate));
  const auto oldest = TAVRO_TRY(read_oldest_profile(db));
  if (!oldest) {
    TAVRO_TRY(db.execute(
        "INSERT INTO embedding_profiles(model, revision, quantization, dimensions, normalized, "
        "instruction) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        profile.model, profile.revision, profile.quantization, profile.dimensions,
        profile.normalized, profile.instruction));
    const std::int64_t id = db.last_insert_rowid();
    TAVRO_TRY(transaction.commit());
    return id;
  }
  TAVRO_TRY(transaction.commit());
  const auto& [id, stored] = *oldest;
  if (stored != profile) {
    return std::unexpected(
        LibraryError(LibraryError::ProfileMismatch{profile_label(stored), profile_label(profile)}));
  }
  return id;
}

}  // namespace tavro
