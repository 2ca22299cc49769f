// The library store: one open connection to library.sqlite for one operation.
//
// No connection is shared or pooled. Every operation (a command, a worker, the watch
// worker) opens its own Store with open_store, uses it on its own thread and drops it,
// which closes the connection. open_store is the only way to get a connection, so every
// connection has the same pragmas and the first one brings the schema up to date.
//
// Besides the connection a Store carries the settle time as it was when it opened.
// The store knows nothing of the Service, the settings or the model runtime: the
// Service opens one with open_store(const Service&) (core/service/service.hpp).
//
// The queries below serve indexing and the state snapshot; database failures come
// back as LibraryError::Db.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "core/store/db.hpp"

namespace tavro {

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
  friend LibraryResult<Store> open_store(const std::filesystem::path& db_path,
                                         std::chrono::milliseconds settle_time);
  explicit Store(Database connection) : connection_(std::move(connection)) {}

  std::chrono::milliseconds settle_time_{0};
  Database connection_;
};

// Opens the library file at `db_path`: pragmas, migrations to SCHEMA_VERSION; the Store
// carries `settle_time`. A file with a newer schema fails with DbError::SchemaTooNew
// and is left untouched. This process short of the descriptors or memory for the file,
// its write-ahead log or their index fails with LibraryError::Shortage (shortage_code);
// a file that cannot be opened for its own sake (its rights, a folder in its place)
// stays a database error.
[[nodiscard]] LibraryResult<Store> open_store(const std::filesystem::path& db_path,
                                              std::chrono::milliseconds settle_time);

// The current source: the sources row with the lowest id, or none.
[[nodiscard]] LibraryResult<std::optional<std::int64_t>> first_source_id(Store& store);
// As first_source_id, but no source is ServiceError::NoRoot.
[[nodiscard]] ServiceResult<std::int64_t> current_source(Store& store);
// The root folder of a source; a missing row is a database error.
[[nodiscard]] LibraryResult<std::filesystem::path> source_root_path(Store& store,
                                                                    std::int64_t source_id);

}  // namespace tavro
