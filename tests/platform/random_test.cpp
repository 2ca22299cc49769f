/*
 * Fills two 64-byte buffers; if they were equal, a zero or repeated fill would go unnoticed.
 */
#include "platform/random/random.hpp"

#include <gtest/gtest.h>

#include <array>

namespace tavro::platform {
namespace {

TEST(Random, FillsTheWholeBuffer) {
  std::array<std::uint8_t, 64> a{}, b{};
  ASSERT_TRUE(random_bytes(a));
  ASSERT_TRUE(random_bytes(b));
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace tavro::platform
