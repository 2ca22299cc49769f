/*
 * Checks check_http_status: only status 200 passes, and any other status gives an error naming the
 * code and at most 300 characters of the body, cut on character boundaries; a body that is not
 * UTF-8 leaves the text empty, as the 500 case shows.
 */
#include "core/runtime/model_http.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/matchers.hpp"

namespace tavro {
namespace {

using testing::HasErrorText;

TEST(CheckHttpStatus, Only200Passes) {
  EXPECT_TRUE(check_http_status(200, "x"));
  EXPECT_THAT(check_http_status(204, ""),
              HasErrorText("fel vid anrop till modellmotorn: HTTP 204: "));
  // 300 characters, not bytes: "å" is two bytes.
  const std::string page = std::string(299, 'x') + "åäö" + std::string(50, 'y');
  EXPECT_THAT(
      check_http_status(503, page),
      HasErrorText("fel vid anrop till modellmotorn: HTTP 503: " + std::string(299, 'x') + "å"));
  EXPECT_THAT(check_http_status(500, "\xff\xfe"),
              HasErrorText("fel vid anrop till modellmotorn: HTTP 500: "));
}

}  // namespace
}  // namespace tavro
