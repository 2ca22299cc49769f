// Embedding vectors as the library stores and compares them outside the retrieval scan:
// the blob form of the `vector` columns of `embeddings`, `memories` and `turn_vectors`
// (consecutive IEEE-754 32-bit floats, little-endian, nothing before or after;
// docs/formats/library-schema.md), and the dot product of two vectors.
//
// Thread-safe: pure functions; results belong to the caller.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace tavro {

// Four bytes per value, in order.
[[nodiscard]] std::vector<std::byte> vector_to_blob(std::span<const float> vector);

// The floats of every whole group of four bytes; up to three trailing bytes are ignored.
[[nodiscard]] std::vector<float> blob_to_vector(std::span<const std::byte> blob);

// The products over the positions both hold (the shorter length), added in order into
// one 32-bit float. The retrieval scan has its own lane-parallel form
// (core/search/vector_search.hpp); scores of the two are never compared with each other.
[[nodiscard]] float ordered_dot_product(std::span<const float> a, std::span<const float> b);

}  // namespace tavro
