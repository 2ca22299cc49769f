// The VectorCache: every chunk vector of the library's embedding profile in memory, one
// row per chunk in ascending chunk id, for the vector list of retrieval. It is one
// shared, read-only object; the Service keeps it in its `vector_cache` slot, filled on
// the first question and emptied when the library's chunks, vectors or availability
// change.
//
// Threads: immutable once loaded; any thread may read it through a shared handle.
#pragma once

#include <cstdint>
#include <vector>

namespace tavro {

struct VectorCache {
  std::vector<std::int64_t> chunk_ids;
  std::vector<std::int64_t> document_ids;  // parallel to chunk_ids
  std::vector<float> values;               // row i: the `dims` floats from i × dims
  std::uint32_t dims = 1;

  std::size_t rows() const { return chunk_ids.size(); }
  const float* row(std::size_t i) const { return values.data() + i * dims; }
};

}  // namespace tavro
