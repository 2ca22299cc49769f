// The main of a test program whose tests mount: it enters the private mount namespace
// before GoogleTest or any test starts a thread, and keeps why that was refused for
// mounts_refused().
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/mount_namespace.hpp"

namespace tavro::testing {
namespace {

std::optional<std::string> refused = "the namespace was not entered";

}  // namespace

const std::optional<std::string>& mounts_refused() { return refused; }

}  // namespace tavro::testing

int main(int argc, char** argv) {
  tavro::testing::refused = tavro::testing::enter_private_mount_namespace();
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
