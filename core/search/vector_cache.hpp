// The VectorCache: every chunk vector of the library's embedding profile in memory, one
// row per chunk in ascending chunk id, for the vector list of retrieval. It is one
// shared, read-only object; the Service keeps it in its `vector_cache` slot, filled on
// the first question and emptied when the library's chunks, vectors or availability
// change.
//
// Threads: immutable once loaded; any thread may read it through a shared handle.
// Loading runs on the asking thread, on its own Store.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <vector>

#include "core/errors.hpp"
#include "core/service/embedding.hpp"
#include "core/store/store.hpp"

namespace tavro {

class Service;

struct VectorCache {
  std::vector<std::int64_t> chunk_ids;
  std::vector<std::int64_t> document_ids;  // parallel to chunk_ids
  std::vector<float> values;               // row i: the `dims` floats from i × dims
  std::uint32_t dims = 1;
  // The Service's library generation when the rows were read.
  std::uint64_t generation = 0;

  std::size_t rows() const { return chunk_ids.size(); }
  const float* row(std::size_t i) const { return values.data() + i * dims; }
};

// Reads the vectors of the embedder's profile for every chunk of an indexed, available
// document, by ascending chunk id, into arrays sized once before reading. A vector
// whose blob is not exactly dims × 4 bytes is skipped; a vector that is not a blob at
// all fails the load (LibraryError Db), as do a profile mismatch and database errors.
// The cache records `generation`.
[[nodiscard]] LibraryResult<std::shared_ptr<const VectorCache>> load_vector_cache(
    Store& store, const EmbeddingContext& embedder, std::uint64_t generation = 0);

// The cache in the Service's slot, loaded first when the slot is empty. The load runs
// outside the slot's lock, so an invalidation meanwhile never waits for it; the loaded
// cache is put into the slot only when the library generation is still the one it was
// read at, and is returned to this caller either way (as if the invalidation had come
// just after the load). A failed load leaves the slot as it was.
[[nodiscard]] LibraryResult<std::shared_ptr<const VectorCache>> current_vector_cache(
    Service& service, Store& store, const EmbeddingContext& embedder);

}  // namespace tavro
