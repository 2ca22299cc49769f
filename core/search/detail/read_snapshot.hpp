// ReadSnapshot: a savepoint that keeps several statements of one read on the same
// snapshot of the library, whether or not the caller's connection is inside a
// transaction already (savepoints nest in either case). Released when dropped; the
// read writes nothing, so releasing cannot lose work.
//
// Threads: the thread that owns the Database; must be dropped after the statements it
// covers.
#pragma once

#include <string>
#include <utility>

#include "core/store/db.hpp"

namespace tavro::search_detail {

class ReadSnapshot {
 public:
  [[nodiscard]] static DbResult<ReadSnapshot> begin(Database& db, std::string name) {
    TAVRO_TRY(db.execute_batch("SAVEPOINT " + name));
    return ReadSnapshot(db, std::move(name));
  }
  ReadSnapshot(ReadSnapshot&& other) noexcept
      : db_(std::exchange(other.db_, nullptr)), name_(std::move(other.name_)) {}
  ReadSnapshot& operator=(ReadSnapshot&&) = delete;
  ReadSnapshot(const ReadSnapshot&) = delete;
  ReadSnapshot& operator=(const ReadSnapshot&) = delete;
  ~ReadSnapshot() {
    if (db_ != nullptr) (void)db_->execute_batch("RELEASE " + name_);
  }

 private:
  ReadSnapshot(Database& db, std::string name) : db_(&db), name_(std::move(name)) {}
  Database* db_;
  std::string name_;
};

}  // namespace tavro::search_detail
