// Rows of chunks and their vectors as indexing writes and reuses them: the statements
// on `chunks` (whose trigger keeps `chunks_fts` in step) and `embeddings`, prepared once
// per run and kept across its documents. Vectors are stored as consecutive 4-byte
// little-endian floats (docs/formats/library-index.md, core/vectors.hpp).
//
// Threads: the indexing job's thread, on the job's connection; a ChunkRows must not
// outlive the Database it was prepared on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/index/chunking.hpp"
#include "core/runtime/client.hpp"
#include "core/store/db.hpp"
#include "core/store/store.hpp"

namespace tavro {

class ChunkRows {
 public:
  [[nodiscard]] static LibraryResult<ChunkRows> prepare(Database& db);

  // Deletes the document's chunks; their vectors and full-text rows go with them.
  [[nodiscard]] LibraryResult<void> remove_of(std::int64_t document_id);
  // Inserts each chunk's row and then its vector's row, in chunk order;
  // `vectors` holds one vector per chunk.
  [[nodiscard]] LibraryResult<void> insert(std::int64_t document_id, std::span<const Chunk> chunks,
                                           std::span<const Vector> vectors,
                                           std::int64_t profile_id);
  // The vector blobs of the document's chunks under the profile, in ordinal order, when
  // those chunks hold exactly the texts of `chunks`; none otherwise.
  [[nodiscard]] LibraryResult<std::optional<std::vector<std::vector<std::byte>>>>
  blobs_if_same_texts(std::int64_t document_id, std::int64_t profile_id,
                      std::span<const Chunk> chunks);

 private:
  ChunkRows(Database& db, Statement remove, Statement insert_chunk, Statement insert_vector,
            Statement texts_and_vectors)
      : db_(&db),
        remove_(std::move(remove)),
        insert_chunk_(std::move(insert_chunk)),
        insert_vector_(std::move(insert_vector)),
        texts_and_vectors_(std::move(texts_and_vectors)) {}

  Database* db_;
  Statement remove_, insert_chunk_, insert_vector_, texts_and_vectors_;
};

}  // namespace tavro
