// A thin owner over SQLite: one connection (`Database`), its prepared statements
// (`Statement`) and transactions (`Transaction`). Every failure becomes DbError::Sqlite
// with SQLite's result code, the text a user reads for it (`sqlite_error_text`) and the
// errno of a file it could not open, read or write.
//
// A Database and its Statements belong to one thread at a time (connections are opened
// without SQLite's per-connection mutex). A Statement must not outlive its Database.
//
// Binding uses numbered parameters (?1, ?2, ...). A failed bind is remembered and
// reported by the next step(), so binds chain without checks at every call site:
//
//   auto stmt = TAVRO_TRY(db.prepare("SELECT id FROM sources WHERE root_path = ?1"));
//   stmt.bind(1, path);
//   while (TAVRO_TRY(stmt.step())) ids.push_back(stmt.column_int64(0));
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "core/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tavro {

template <class T>
using DbResult = std::expected<T, DbError>;

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, std::uint32_t value) {
    return bind(index, static_cast<std::int64_t>(value));
  }
  Statement& bind(int index, bool value) { return bind(index, std::int64_t{value ? 1 : 0}); }
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const std::string& text) {
    return bind(index, std::string_view(text));
  }
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, std::span<const std::byte> blob);
  Statement& bind(int index, std::nullopt_t);
  template <class T>
  Statement& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind(index, std::nullopt);
  }
  // Binds the arguments to ?1, ?2, ... in order.
  template <class... Args>
  Statement& bind_all(const Args&... args) {
    int index = 0;
    (bind(++index, args), ...);
    return *this;
  }

  // Advances to the next row: true when a row is ready, false when done.
  [[nodiscard]] DbResult<bool> step();
  // Steps until done, for statements that return no rows.
  [[nodiscard]] DbResult<void> run();
  // Resets for another execution; bindings stay.
  void reset();

  // Typed columns of the current row (0-based). NULL reads as 0, "" or empty.
  std::int64_t column_int64(int column) const;
  double column_double(int column) const;
  std::string column_text(int column) const;
  std::vector<std::byte> column_blob(int column) const;
  // The blob without a copy; valid until the next step() or reset().
  std::span<const std::byte> column_blob_view(int column) const;
  // The text's UTF-8 bytes without a copy (NULL reads as ""); valid until the next
  // step() or reset().
  std::string_view column_text_view(int column) const;
  bool column_is_null(int column) const;
  std::optional<std::int64_t> column_optional_int64(int column) const;
  std::optional<std::string> column_optional_text(int column) const;

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  void note_bind_result(int rc);

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::optional<DbError::Sqlite> bind_error_;
};

class Database {
 public:
  // Opens read-write (created when missing), URI names accepted, no per-connection
  // mutex, extended result codes on.
  [[nodiscard]] static DbResult<Database> open(const std::filesystem::path& path);

  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // A statement that finds the file locked by another connection retries for up to
  // `milliseconds`, looking again every millisecond (SQLite's own handler sleeps up to
  // 100 ms between looks, and so misses the short gaps a bulk change leaves between
  // its pieces: see core/store/pieces.hpp).
  void set_busy_timeout(int milliseconds);
  // Runs one or more statements separated by semicolons; rows are discarded.
  [[nodiscard]] DbResult<void> execute_batch(std::string_view sql);
  [[nodiscard]] DbResult<Statement> prepare(std::string_view sql);

  // One-statement conveniences: bind the arguments, then step.
  template <class... Args>
  [[nodiscard]] DbResult<void> execute(std::string_view sql, const Args&... args) {
    auto stmt = TAVRO_TRY(prepare(sql));
    stmt.bind_all(args...);
    return stmt.run();
  }
  // The first column of the first row as an integer; no row is an error.
  template <class... Args>
  [[nodiscard]] DbResult<std::int64_t> query_int64(std::string_view sql, const Args&... args) {
    auto stmt = TAVRO_TRY(prepare(sql));
    stmt.bind_all(args...);
    if (!TAVRO_TRY(stmt.step())) return std::unexpected(no_rows_error());
    return stmt.column_int64(0);
  }

  std::int64_t last_insert_rowid() const;
  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  sqlite3* handle() const { return db_; }

  // The error for a query that needed a row and got none.
  static DbError::Sqlite no_rows_error();
  // The current error of this connection.
  DbError::Sqlite last_error() const;

 private:
  // The busy handler's state; on the heap, so a moved Database keeps handing SQLite
  // the same address.
  struct BusyWait {
    std::chrono::milliseconds limit{0};
    std::chrono::steady_clock::time_point since;
  };
  static int wait_while_busy(void* wait, int count);

  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
  std::unique_ptr<BusyWait> busy_;
};

// The text a user reads for a SQLite result code (extended or primary): Swedish for
// what a user meets (a full disk, a read-only, damaged or unopenable library file, refused
// access, a file another connection holds past the busy timeout, a read or write error,
// memory running out), with the system's reason after a colon where SQLite records one
// (`system_error`, an errno; 0: none). Any other code is a fault of the program, for which
// SQLite's own `library_text` is the most precise report and is returned unchanged.
[[nodiscard]] std::string sqlite_error_text(int code, std::string_view library_text,
                                            int system_error = 0);

// Whether `error` is SQLite's "database is locked" (or "database table is locked"):
// another connection held the write lock past the busy timeout. Trying again later is
// the remedy, as for a job that finds another one running.
[[nodiscard]] bool is_lock_error(const DbError& error);

// The errno when `error` is this process running short of its descriptors or memory:
// a file SQLite could not open, read or write for EMFILE, ENFILE or ENOMEM, or SQLite's
// own memory running out (ENOMEM). None for anything else, a failure that is a fact of
// the file (its rights, a folder in its place, nothing there) included.
[[nodiscard]] std::optional<int> shortage_code(const DbError& error);

// A write transaction that rolls back unless committed. It begins IMMEDIATE: the write
// lock is taken at once, waiting up to the busy timeout. A deferred transaction that
// read first would have to upgrade its read to a write later, and in WAL mode SQLite
// refuses that upgrade at once ("database is locked", no busy wait) whenever another
// connection committed in between.
class Transaction {
 public:
  [[nodiscard]] static DbResult<Transaction> begin(Database& db);

  Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  [[nodiscard]] DbResult<void> commit();

 private:
  explicit Transaction(Database& db) : db_(&db) {}
  Database* db_;
};

}  // namespace tavro
