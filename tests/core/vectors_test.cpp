// The stored form of vectors and their dot product.
#include "core/vectors.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace tavro {
namespace {

using ::testing::ElementsAre;

// The round trip is compared by bit pattern, because -0.0f == 0.0f as floats, and a lost sign
// would pass a plain float comparison.
TEST(VectorBlob, LittleEndianFloatsThatRoundTripBitForBit) {
  const std::vector<float> values = {1.0f,
                                     -2.5f,
                                     0.0f,
                                     -0.0f,
                                     std::numeric_limits<float>::infinity(),
                                     std::numeric_limits<float>::denorm_min()};
  const auto blob = vector_to_blob(values);
  // Four bytes per float with no header, so the blob length is 6 * 4 = 24 here.
  ASSERT_EQ(blob.size(), values.size() * 4);
  // 1.0f is 0x3F800000: its low byte first.
  EXPECT_THAT(std::vector<std::byte>(blob.begin(), blob.begin() + 4),
              ElementsAre(std::byte{0}, std::byte{0}, std::byte{0x80}, std::byte{0x3F}));
  const auto back = blob_to_vector(blob);
  ASSERT_EQ(back.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(std::bit_cast<std::uint32_t>(back[i]), std::bit_cast<std::uint32_t>(values[i]));
  }
  // NaN is checked with isnan because NaN never compares equal, even to itself.
  EXPECT_TRUE(std::isnan(blob_to_vector(vector_to_blob(std::vector<float>{std::nanf("")}))[0]));
}

TEST(VectorBlob, TrailingBytesShortOfAFloatAreIgnored) {
  // 4099 bytes hold 1024 whole floats (4096 bytes); the 3 leftover bytes are dropped.
  EXPECT_EQ(blob_to_vector(std::vector<std::byte>(4099, std::byte{0})).size(), 1024u);
  EXPECT_TRUE(blob_to_vector(std::vector<std::byte>(3, std::byte{1})).empty());
  EXPECT_TRUE(blob_to_vector({}).empty());
  EXPECT_TRUE(vector_to_blob({}).empty());
}

TEST(DotProduct, OverThePositionsBothHold) {
  // 1*4 + 2*5 + 3*6 = 32.
  EXPECT_EQ(ordered_dot_product(std::vector<float>{1, 2, 3}, std::vector<float>{4, 5, 6}), 32.0f);
  // Only the first position is shared, so 1*4 = 4.
  EXPECT_EQ(ordered_dot_product(std::vector<float>{1, 2, 3}, std::vector<float>{4}), 4.0f);
  EXPECT_EQ(ordered_dot_product({}, std::vector<float>{4}), 0.0f);
}

}  // namespace
}  // namespace tavro
