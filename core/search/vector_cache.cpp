#include "core/search/vector_cache.hpp"

#include <bit>
#include <cstring>

#include "core/search/detail/read_snapshot.hpp"
#include "core/service/embedding_profiles.hpp"
#include "core/service/service.hpp"

namespace tavro {
namespace {

// Stored vectors are little-endian floats, copied as they are.
static_assert(std::endian::native == std::endian::little);

constexpr const char* CACHE_ROWS =
    " FROM embeddings e JOIN chunks c ON c.id = e.chunk_id"
    " JOIN documents d ON d.id = c.document_id"
    " WHERE e.profile_id = ?1 AND d.status = 'indexed' AND d.availability = 'available'";

// SQLite's own code for a value of the wrong type (SQLITE_MISMATCH).
constexpr int TYPE_MISMATCH = 20;

DbError::Sqlite not_a_blob(std::int64_t chunk_id) {
  return {.code = TYPE_MISMATCH,
          .message = "vektorn för avsnitt " + std::to_string(chunk_id) + " är inte en blob"};
}

}  // namespace

LibraryResult<std::shared_ptr<const VectorCache>> load_vector_cache(
    Store& store, const EmbeddingContext& embedder, std::uint64_t generation) {
  const EmbeddingProfile& profile = embedder.client->profile();
  const std::int64_t profile_id = TAVRO_TRY(ensure_embedding_profile(store, profile));
  auto cache = std::make_shared<VectorCache>();
  cache->dims = std::max<std::uint32_t>(1, profile.dimensions);
  cache->generation = generation;
  const std::size_t row_bytes = std::size_t{cache->dims} * sizeof(float);

  Database& db = store.db();
  const auto snapshot = TAVRO_TRY(search_detail::ReadSnapshot::begin(db, "vector_cache"));
  // The usable chunks bound the rows (a chunk has at most one vector) and are counted
  // from the chunks' document index alone; counting the vectors themselves would read
  // every blob twice.
  const auto counted = static_cast<std::size_t>(TAVRO_TRY(
      db.query_int64("SELECT COUNT(*) FROM chunks c JOIN documents d ON d.id = c.document_id"
                     " WHERE d.status = 'indexed' AND d.availability = 'available'")));
  cache->chunk_ids.resize(counted);
  cache->document_ids.resize(counted);
  cache->values.resize(counted * cache->dims);

  auto rows = TAVRO_TRY(db.prepare(std::string("SELECT e.chunk_id, c.document_id, e.vector,"
                                               " typeof(e.vector) = 'blob'") +
                                   CACHE_ROWS + " ORDER BY e.chunk_id"));
  rows.bind(1, profile_id);
  std::size_t kept = 0;
  // The snapshot keeps the rows within the count; the bound only guards the arrays.
  while (kept < counted && TAVRO_TRY(rows.step())) {
    // SQLite would hand out text or a number as bytes without a word.
    if (rows.column_int64(3) != 1) return std::unexpected(not_a_blob(rows.column_int64(0)));
    const std::span<const std::byte> blob = rows.column_blob_view(2);
    if (blob.size() != row_bytes) continue;
    cache->chunk_ids[kept] = rows.column_int64(0);
    cache->document_ids[kept] = rows.column_int64(1);
    std::memcpy(cache->values.data() + kept * cache->dims, blob.data(), row_bytes);
    ++kept;
  }
  cache->chunk_ids.resize(kept);
  cache->document_ids.resize(kept);
  cache->values.resize(kept * cache->dims);
  return std::shared_ptr<const VectorCache>(std::move(cache));
}

LibraryResult<std::shared_ptr<const VectorCache>> current_vector_cache(
    Service& service, Store& store, const EmbeddingContext& embedder) {
  using Handle = std::shared_ptr<const VectorCache>;
  // The generation is read under the slot's lock, where it changes, so it names exactly
  // the library state the slot was last emptied for.
  std::uint64_t generation = 0;
  Handle cached = service.vector_cache.with([&](Handle& slot) {
    generation = service.library_generation.load();
    return slot;
  });
  if (cached != nullptr) return cached;
  // Loaded without the lock: emptying the slot (choosing a root, on the window's thread)
  // must not wait seconds for a load it is about to make stale anyway.
  Handle loaded = TAVRO_TRY(load_vector_cache(store, embedder, generation));
  return service.vector_cache.with([&](Handle& slot) -> Handle {
    if (service.library_generation.load() != generation) return loaded;  // stale: not kept
    if (slot == nullptr) slot = loaded;
    return slot;
  });
}

}  // namespace tavro
