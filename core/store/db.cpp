/*
 * Wraps the SQLite C API. Database owns one connection and hands out Statements that keep the raw
 * connection pointer for error reporting; Transaction brackets writes with BEGIN IMMEDIATE and
 * then COMMIT or ROLLBACK. Every failure passes through error_of, which reads SQLite's message and
 * the recorded errno before anything else runs on the connection, and then through
 * sqlite_error_text for the text a user reads. A failed bind is stored in the Statement and
 * reported by its next step. The busy handler's state lives on the heap, and SQLite is handed its
 * address.
 */
#include "core/store/db.hpp"

#include <sqlite3.h>

#include <cerrno>
#include <climits>
#include <thread>

#include "platform/errors/error_text.hpp"

namespace tavro {
namespace {

// The errno SQLite recorded for the failure `rc` of `db`, read before anything else runs
// on the connection. Only a failed open, read or write records one (SQLite's own memory
// failure inside one does not); beside any other code the connection still holds an
// older one, which says nothing of this failure.
int recorded_errno(sqlite3* db, int rc) {
  // Extended codes keep the primary code in the low byte: SQLITE_IOERR_READ (266) & 0xff gives 10,
  // SQLITE_IOERR, so it passes this test.
  const int primary = rc & 0xff;
  if (db == nullptr || (primary != SQLITE_CANTOPEN && primary != SQLITE_IOERR) ||
      rc == SQLITE_IOERR_NOMEM) {
    return 0;
  }
  return sqlite3_system_errno(db);
}

// The message is chosen in order: the caller's text (sqlite3_exec's own message), then the
// connection's current message, then SQLite's generic text for the code. A null connection, as
// after a failed open that allocated nothing, falls through to the generic text.
DbError::Sqlite error_of(sqlite3* db, int rc, const char* library_text = nullptr) {
  if (library_text == nullptr && db != nullptr) library_text = sqlite3_errmsg(db);
  if (library_text == nullptr) library_text = sqlite3_errstr(rc);
  const int system_error = recorded_errno(db, rc);
  return DbError::Sqlite{rc, sqlite_error_text(rc, library_text, system_error), system_error};
}

// The Swedish text of each code a user meets; none for the rest.
const char* swedish_text(int code) {
  // Extended codes are matched before the low-byte switch. Without this, SQLITE_READONLY_DBMOVED
  // would get the generic read-only text and SQLITE_IOERR_NOMEM the read or write text.
  switch (code) {
    case SQLITE_READONLY_DBMOVED: return "databasfilen har flyttats eller tagits bort";
    case SQLITE_READONLY_DIRECTORY: return "databasfilens mapp är skrivskyddad";
    case SQLITE_IOERR_NOMEM: return "slut på minne";
    default: break;
  }
  switch (code & 0xff) {  // extended codes carry the primary one in their low byte
    case SQLITE_FULL: return "disken är full";
    case SQLITE_READONLY: return "databasfilen är skrivskyddad";
    case SQLITE_CORRUPT: return "databasfilen är skadad";
    case SQLITE_NOTADB: return "filen är ingen databas, eller den är skadad";
    case SQLITE_CANTOPEN: return "databasfilen kan inte öppnas";
    case SQLITE_PERM:
    case SQLITE_AUTH: return "åtkomst nekas";
    case SQLITE_IOERR: return "läs- eller skrivfel i databasfilen";
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return "databasen är upptagen av en annan åtgärd; försök igen om en stund";
    case SQLITE_NOMEM: return "slut på minne";
    default: return nullptr;
  }
}

}  // namespace

std::string sqlite_error_text(int code, std::string_view library_text, int system_error) {
  const char* text = swedish_text(code);
  // A code with no text of its own is returned unchanged, as SQLite wrote it.
  if (text == nullptr) return std::string(library_text);
  const int primary = code & 0xff;
  // Only a failed open or read or write has a reason of the system's worth adding.
  if (system_error != 0 && (primary == SQLITE_CANTOPEN || primary == SQLITE_IOERR) &&
      code != SQLITE_IOERR_NOMEM) {
    // For example, SQLITE_CANTOPEN with errno ENOENT gives the open text, a colon, and the
    // platform's text for ENOENT.
    return std::string(text) + ": " + platform::error_text(system_error);
  }
  return text;
}

// ---- Statement -----------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      bind_error_(std::move(other.bind_error_)) {}

// The statement held so far is finalized before the other's is taken. This is needed because both
// pointers cannot be kept.
Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    bind_error_ = std::move(other.bind_error_);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

// Only the first failed bind is kept, so a chain of binds reports the earliest cause.
void Statement::note_bind_result(int rc) {
  if (rc != SQLITE_OK && !bind_error_) bind_error_ = error_of(db_, rc);
}

Statement& Statement::bind(int index, std::int64_t value) {
  note_bind_result(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, double value) {
  note_bind_result(sqlite3_bind_double(stmt_, index, value));
  return *this;
}

// SQLITE_TRANSIENT makes SQLite copy the bytes, so `text` may go away right after the call. An
// empty view whose data pointer is null binds NULL rather than "".
Statement& Statement::bind(int index, std::string_view text) {
  note_bind_result(
      sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind(int index, std::span<const std::byte> blob) {
  // A zero-length blob must still be a blob, not NULL: SQLite treats a null pointer as NULL.
  static const std::byte empty{};
  const void* data = blob.empty() ? &empty : blob.data();
  note_bind_result(sqlite3_bind_blob64(stmt_, index, data, blob.size(), SQLITE_TRANSIENT));
  return *this;
}

Statement& Statement::bind(int index, std::nullopt_t) {
  note_bind_result(sqlite3_bind_null(stmt_, index));
  return *this;
}

DbResult<bool> Statement::step() {
  // A failed bind stops the statement before it runs, so it never executes with a parameter left
  // unbound.
  if (bind_error_) return std::unexpected(DbError(*bind_error_));
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The error is read before sqlite3_reset, which runs on the connection and could replace the
  // message and errno. The reset leaves the statement ready for another execution.
  auto error = error_of(db_, rc);
  sqlite3_reset(stmt_);
  return std::unexpected(DbError(std::move(error)));
}

DbResult<void> Statement::run() {
  // Any rows are stepped past and discarded; the first error ends the loop and is returned.
  while (TAVRO_TRY(step())) {
  }
  return {};
}

void Statement::reset() { sqlite3_reset(stmt_); }

std::int64_t Statement::column_int64(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

double Statement::column_double(int column) const { return sqlite3_column_double(stmt_, column); }

std::string Statement::column_text(int column) const {
  return std::string(column_text_view(column));
}

std::string_view Statement::column_text_view(int column) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  // A NULL column gives a null pointer, read here as an empty view.
  if (text == nullptr) return {};
  return {text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))};
}

std::span<const std::byte> Statement::column_blob_view(int column) const {
  // The blob is fetched before its size because fetching it may convert the value, which can
  // change the byte count. A zero-length blob comes back as a null pointer, so it reads as empty.
  const auto* data = static_cast<const std::byte*>(sqlite3_column_blob(stmt_, column));
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column));
  if (data == nullptr) return {};
  return {data, size};
}

std::vector<std::byte> Statement::column_blob(int column) const {
  const auto view = column_blob_view(column);
  return {view.begin(), view.end()};
}

bool Statement::column_is_null(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

std::optional<std::int64_t> Statement::column_optional_int64(int column) const {
  if (column_is_null(column)) return std::nullopt;
  return column_int64(column);
}

std::optional<std::string> Statement::column_optional_text(int column) const {
  if (column_is_null(column)) return std::nullopt;
  return column_text(column);
}

// ---- Database ------------------------------------------------------------------

DbResult<Database> Database::open(const std::filesystem::path& path) {
  // sqlite3_open_v2 can allocate a handle even when it fails. That handle supplies the error
  // message and is closed before returning.
  sqlite3* db = nullptr;
  const int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    auto error = error_of(db, rc);
    sqlite3_close(db);
    return std::unexpected(DbError(std::move(error)));
  }
  // Extended codes are what let swedish_text and shortage_code tell apart cases such as
  // SQLITE_IOERR_NOMEM and SQLITE_READONLY_DBMOVED.
  sqlite3_extended_result_codes(db, 1);
  return Database(db);
}

Database::Database(Database&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), busy_(std::move(other.busy_)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    // The connection held so far is closed first. busy_ is moved as a pointer, so the address
    // SQLite holds for the moved connection's handler stays the same.
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    busy_ = std::move(other.busy_);
  }
  return *this;
}

Database::~Database() { sqlite3_close_v2(db_); }

// SQLite passes count 0 on the first call of each wait, which starts the clock. Returning 0 makes
// the statement fail with SQLITE_BUSY; returning 1 makes SQLite try again. With a limit of 5000
// ms, it sleeps 1 ms per call until 5000 ms have passed since the first call.
int Database::wait_while_busy(void* wait, int count) {
  auto& busy = *static_cast<BusyWait*>(wait);
  const auto now = std::chrono::steady_clock::now();
  if (count == 0) busy.since = now;
  if (now - busy.since >= busy.limit) return 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return 1;
}

void Database::set_busy_timeout(int milliseconds) {
  // The handler is removed before its state is freed, so SQLite never holds a pointer to freed
  // memory.
  if (milliseconds <= 0) {
    sqlite3_busy_handler(db_, nullptr, nullptr);
    busy_.reset();
    return;
  }
  // An existing BusyWait is reused, so a new limit keeps the address already registered.
  // Registering a handler replaces any earlier busy handler or timeout on the connection.
  if (!busy_) busy_ = std::make_unique<BusyWait>();
  busy_->limit = std::chrono::milliseconds(milliseconds);
  sqlite3_busy_handler(db_, &Database::wait_while_busy, busy_.get());
}

DbResult<void> Database::execute_batch(std::string_view sql) {
  // sqlite3_exec needs a NUL-terminated string, which a string_view does not promise.
  const std::string text(sql);
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  // error_of copies the message into its own string before sqlite3_exec's buffer is freed with
  // sqlite3_free.
  DbError::Sqlite error = error_of(db_, rc, message);
  sqlite3_free(message);
  return std::unexpected(DbError(std::move(error)));
}

DbResult<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // sqlite3_prepare_v2 takes the length as an int, so longer text is refused here with
  // SQLITE_TOOBIG instead of being cast. Only the first statement in `sql` is compiled.
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(DbError(DbError::Sqlite{SQLITE_TOOBIG, "SQL-satsen är för lång"}));
  }
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(DbError(error_of(db_, rc)));
  }
  return Statement(db_, stmt);
}

std::int64_t Database::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

std::int64_t Database::changes() const { return sqlite3_changes64(db_); }

DbError::Sqlite Database::no_rows_error() { return {SQLITE_DONE, "frågan gav ingen rad"}; }

// The code of the most recent failure on this connection, with its message and, where recorded,
// its errno.
DbError::Sqlite Database::last_error() const { return error_of(db_, sqlite3_errcode(db_)); }

bool is_lock_error(const DbError& error) {
  const auto* sqlite = std::get_if<DbError::Sqlite>(&error.value);
  if (sqlite == nullptr) return false;
  // For example, SQLITE_BUSY_SNAPSHOT (517) has low byte 5, SQLITE_BUSY, so it counts as a lock
  // error.
  const int primary = sqlite->code & 0xff;  // extended codes carry the primary one below
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

std::optional<int> shortage_code(const DbError& error) {
  const auto* sqlite = std::get_if<DbError::Sqlite>(&error.value);
  if (sqlite == nullptr) return std::nullopt;
  const int primary = sqlite->code & 0xff;  // extended codes carry the primary one below
  // SQLITE_IOERR_NOMEM has SQLITE_IOERR as its low byte, so it is matched by its full code.
  if (primary == SQLITE_NOMEM || sqlite->code == SQLITE_IOERR_NOMEM) return ENOMEM;
  if (primary != SQLITE_CANTOPEN && primary != SQLITE_IOERR) return std::nullopt;
  switch (sqlite->system_error) {
    case EMFILE:
    case ENFILE:
    case ENOMEM: return sqlite->system_error;
    default: return std::nullopt;
  }
}

// ---- Transaction ---------------------------------------------------------------

DbResult<Transaction> Transaction::begin(Database& db) {
  // If BEGIN fails, no Transaction exists, and so nothing rolls back a transaction that never
  // started.
  TAVRO_TRY(db.execute_batch("BEGIN IMMEDIATE"));
  return Transaction(db);
}

Transaction::~Transaction() {
  // Any error from the rollback is dropped, since a destructor cannot return it.
  if (db_ != nullptr) (void)db_->execute_batch("ROLLBACK");
}

DbResult<void> Transaction::commit() {
  // db_ is cleared first, so the destructor does not roll back again after a commit or after the
  // rollback below.
  Database* db = std::exchange(db_, nullptr);
  auto result = db->execute_batch("COMMIT");
  // A failed COMMIT leaves the transaction open (e.g. SQLITE_BUSY); end it here so
  // the connection is usable and nothing half-written stays pending.
  if (!result) (void)db->execute_batch("ROLLBACK");
  return result;
}

}  // namespace tavro
