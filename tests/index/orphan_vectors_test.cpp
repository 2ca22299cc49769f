/*
 * Checks how stored vector blobs decode: one vector per blob, every four bytes a little-endian
 * float, and a tail shorter than four bytes dropped.
 */
#include "core/index/orphan_vectors.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>

namespace tavro {
namespace {

using ::testing::ElementsAre;

TEST(DecodeReusedVectors, LittleEndianFloatsAndShortTailIgnored) {
  const auto bits = std::bit_cast<std::uint32_t>(1.5f);
  std::vector<std::byte> blob;
  // Least significant byte first, so the blob is little-endian whatever the host.
  for (int b = 0; b < 4; ++b) blob.push_back(static_cast<std::byte>((bits >> (8 * b)) & 0xff));
  blob.push_back(std::byte{0x7f});  // a partial fifth byte
  const auto vectors = decode_reused_vectors({blob, {}});
  ASSERT_EQ(vectors.size(), 2u);
  EXPECT_THAT(vectors[0], ElementsAre(1.5f));
  EXPECT_TRUE(vectors[1].empty());
}

}  // namespace
}  // namespace tavro
