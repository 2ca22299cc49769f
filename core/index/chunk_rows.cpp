/*
 * Runs four prepared statements that write and read a document's chunk and embedding rows. prepare
 * compiles them once and fails at the first that does not prepare. Each later call resets its
 * statement and binds fresh values before running it, so one ChunkRows serves many documents in
 * turn.
 */
#include "core/index/chunk_rows.hpp"

#include "core/extract/document.hpp"
#include "core/vectors.hpp"

namespace tavro {

LibraryResult<ChunkRows> ChunkRows::prepare(Database& db) {
  return ChunkRows(
      db, TAVRO_TRY(db.prepare("DELETE FROM chunks WHERE document_id = ?1")),
      TAVRO_TRY(db.prepare("INSERT INTO chunks(document_id, ordinal, text, locator_json, "
                           "heading_path, token_count) VALUES (?1, ?2, ?3, ?4, ?5, ?6)")),
      TAVRO_TRY(
          db.prepare("INSERT INTO embeddings(chunk_id, profile_id, vector) VALUES (?1, ?2, ?3)")),
      TAVRO_TRY(
          db.prepare("SELECT c.text, e.vector FROM chunks c JOIN embeddings e ON e.chunk_id = c.id "
                     "WHERE c.document_id = ?1 AND e.profile_id = ?2 ORDER BY c.ordinal")));
}

LibraryResult<void> ChunkRows::remove_of(std::int64_t document_id) {
  remove_.reset();
  remove_.bind_all(document_id);
  return remove_.run();
}

LibraryResult<void> ChunkRows::insert(std::int64_t document_id, std::span<const Chunk> chunks,
                                      std::span<const Vector> vectors, std::int64_t profile_id) {
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const Chunk& chunk = chunks[i];
    insert_chunk_.reset();
    insert_chunk_.bind_all(document_id, chunk.ordinal, chunk.text, locator_json(chunk.locator),
                           chunk.heading_path, chunk.token_count);
    TAVRO_TRY(insert_chunk_.run());
    const std::vector<std::byte> blob = vector_to_blob(vectors[i]);
    insert_vector_.reset();
    // last_insert_rowid is the id of the chunk row just inserted, so each vector must go in right
    // after its chunk, on the same connection. vectors[i] is read for every chunk, so vectors must
    // be at least as long as chunks.
    insert_vector_.bind_all(db_->last_insert_rowid(), profile_id, std::span<const std::byte>(blob));
    TAVRO_TRY(insert_vector_.run());
  }
  return {};
}

LibraryResult<std::optional<std::vector<std::vector<std::byte>>>> ChunkRows::blobs_if_same_texts(
    std::int64_t document_id, std::int64_t profile_id, std::span<const Chunk> chunks) {
  Statement& rows = texts_and_vectors_;
  rows.reset();
  rows.bind_all(document_id, profile_id);
  std::vector<std::vector<std::byte>> blobs;
  bool same = true;
  while (TAVRO_TRY(rows.step())) {
    // Rows come in ordinal order; the first extra row or differing text ends the comparison.
    if (blobs.size() >= chunks.size() || rows.column_text(0) != chunks[blobs.size()].text) {
      same = false;
      break;
    }
    blobs.push_back(rows.column_blob(1));
  }
  // The reset after the walk leaves the statement ready for the next document. Fewer rows than
  // chunks also gives none, while no rows and no chunks gives an empty list.
  rows.reset();
  if (!same || blobs.size() != chunks.size()) return std::nullopt;
  return blobs;
}

}  // namespace tavro
