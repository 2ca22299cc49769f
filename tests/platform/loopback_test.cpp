/*
 * Checks that a free loopback port can be obtained and is nonzero.
 */
#include "platform/net/loopback.hpp"

#include <gtest/gtest.h>

namespace tavro::platform {
namespace {

TEST(Loopback, FreePortIsNonZero) {
  auto port = free_loopback_port();
  ASSERT_TRUE(port);
  EXPECT_NE(*port, 0);
}

}  // namespace
}  // namespace tavro::platform
