/*
 * Keeps a single embedding profile for each library. Inside a transaction it reads the oldest row
 * of embedding_profiles. If there is none, it inserts the requested profile and returns the new
 * id. Otherwise it compares the stored profile with the requested one and returns the stored id
 * when they match, or ProfileMismatch when they don't. read_oldest_profile decodes the row and
 * turns a dimension count outside the uint32 range into an Sqlite error.
 */
#include "core/service/embedding_profiles.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>

namespace tavro {
namespace {

// The oldest embedding profile with its id, or none when the table is empty.
DbResult<std::optional<std::pair<std::int64_t, EmbeddingProfile>>> read_oldest_profile(
    Database& db) {
  auto stmt = TAVRO_TRY(
      db.prepare("SELECT id, model, revision, quantization, dimensions, normalized, instruction "
                 "FROM embedding_profiles ORDER BY id LIMIT 1"));
  // A step that yields no row means the table is empty, which is a normal result (nullopt) and not
  // an error.
  if (!TAVRO_TRY(stmt.step())) return std::nullopt;
  const std::int64_t dimensions = stmt.column_int64(4);
  // This is checked before the cast because a negative or too large stored value would otherwise
  // wrap into a wrong uint32 dimension count.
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

LibraryResult<std::int64_t> ensure_embedding_profile(Store& store,
                                                     const EmbeddingProfile& profile) {
  Database& db = store.db();
  // Under the write lock: two workers on an empty table must not both insert, or the
  // vectors stored under the newer id would never be found by vector search.
  auto transaction = TAVRO_TRY(Transaction::begin(db));
  // The read happens inside the transaction, so another worker cannot insert between this check
  // and the insert below.
  const auto oldest = TAVRO_TRY(read_oldest_profile(db));
  if (!oldest) {
    TAVRO_TRY(db.execute(
        "INSERT INTO embedding_profiles(model, revision, quantization, dimensions, normalized, "
        "instruction) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        profile.model, profile.revision, profile.quantization, profile.dimensions,
        profile.normalized, profile.instruction));
    // Taken right after the insert on the same connection and before the commit, so it is the id
    // of this row.
    const std::int64_t id = db.last_insert_rowid();
    TAVRO_TRY(transaction.commit());
    return id;
  }
  // Commits before comparing: the lock was only needed for the read-or-insert, and the mismatch
  // path writes nothing.
  TAVRO_TRY(transaction.commit());
  const auto& [id, stored] = *oldest;
  // Any inequality of the stored and the requested profile is an error, never a second row. The
  // stored label is reported first.
  if (stored != profile) {
    return std::unexpected(
        LibraryError(LibraryError::ProfileMismatch{profile_label(stored), profile_label(profile)}));
  }
  return id;
}

}  // namespace tavro
