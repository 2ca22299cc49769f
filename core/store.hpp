// The library store: one open connection to library.sqlite for one operation.
//
// No connection is shared or pooled. Every operation (a command, a worker, the watch
// worker) opens its own Store with open_store, uses it on its own thread and drops it,
// which closes the connection. open_store is the only way to get a connection, so every
// connection has the same pragmas and the first one brings the schema up to date.
//
// Besides the connection a Store carries the settle time as it was when it opened.
//
// The queries below serve indexing, answering and the state snapshot; database
// failures come back as LibraryError::Db.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/db.hpp"
#include "core/errors.hpp"
#include "core/runtime/client.hpp"

namespace tavro {

class Service;

template <class T>
using LibraryResult = std::expected<T, LibraryError>;
template <class T>
using ServiceResult = std::expected<T, ServiceError>;

class Store {
 public:
  Store(Store&&) = default;
  Store& operator=(Store&&) = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  Database& db() { return connection_; }

  // Indexing leaves a file queued while it is younger than this; 0 turns that off.
  std::chrono::milliseconds settle_time() const { return settle_time_; }

 private:
  friend LibraryResult<Store> open_store(const Service& service);
  explicit Store(Database connection) : connection_(std::move(connection)) {}

  std::chrono::milliseconds settle_time_{0};
  Database connection_;
};

// Opens library.sqlite at the Service's db_path: pragmas, migrations to
// SCHEMA_VERSION, then the settle time. A file with a newer
// schema fails with DbError::SchemaTooNew and is left untouched.
[[nodiscard]] LibraryResult<Store> open_store(const Service& service);

// The current source: the sources row with the lowest id, or none.
[[nodiscard]] LibraryResult<std::optional<std::int64_t>> first_source_id(Store& store);
// As first_source_id, but no source is ServiceError::NoRoot.
[[nodiscard]] ServiceResult<std::int64_t> current_source(Store& store);
// The root folder of a source; a missing row is a database error.
[[nodiscard]] LibraryResult<std::filesystem::path> source_root_path(Store& store,
                                                                    std::int64_t source_id);

// The id of the library's embedding profile: the oldest row when it equals `profile`,
// a new row when the table is empty, else LibraryError::ProfileMismatch. Runs under
// the write lock, so concurrent callers on an empty table get one id.
[[nodiscard]] LibraryResult<std::int64_t> ensure_embedding_profile(Store& store,
                                                                   const EmbeddingProfile& profile);

}  // namespace tavro
