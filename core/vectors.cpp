/*
 * Converts float vectors to and from blobs of four little-endian bytes per value by bit-casting
 * each float to a 32-bit integer and shifting its bytes out or in, so the blob's byte order does
 * not depend on the host; also adds pairwise products in index order.
 */
#include "core/vectors.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>

namespace tavro {

std::vector<std::byte> vector_to_blob(std::span<const float> vector) {
  std::vector<std::byte> blob(vector.size() * 4);
  for (std::size_t i = 0; i < vector.size(); ++i) {
    const auto bits = std::bit_cast<std::uint32_t>(vector[i]);
    for (std::size_t b = 0; b < 4; ++b) {
      blob[i * 4 + b] = static_cast<std::byte>((bits >> (8 * b)) & 0xff);
    }
  }
  return blob;
}

std::vector<float> blob_to_vector(std::span<const std::byte> blob) {
  // Integer division drops a trailing partial group: a 10-byte blob gives two floats and ignores
  // the last two bytes.
  std::vector<float> vector(blob.size() / 4);
  for (std::size_t i = 0; i < vector.size(); ++i) {
    std::uint32_t bits = 0;
    for (std::size_t b = 0; b < 4; ++b) {
      bits |= static_cast<std::uint32_t>(blob[i * 4 + b]) << (8 * b);
    }
    vector[i] = std::bit_cast<float>(bits);
  }
  return vector;
}

float ordered_dot_product(std::span<const float> a, std::span<const float> b) {
  const std::size_t n = std::min(a.size(), b.size());
  float sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

}  // namespace tavro
