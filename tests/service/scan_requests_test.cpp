#include "core/service/scan_requests.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/matchers.hpp"

namespace tavro {
namespace {

using namespace std::chrono_literals;
using Cover = ScanRequests::Cover;
using testing::HasErrorText;
using testing::Succeeds;

const std::expected<void, ServiceError> FAILED =
    std::unexpected(ServiceError(ServiceError::Message{"nere"}));

TEST(ScanRequests, ARequestIsCoveredOnlyByAPassBegunAfterItAndEndsWithThatJob) {
  ScanRequests requests;
  const auto running = requests.begin_pass();
  const auto after = requests.request();
  EXPECT_EQ(after, running);
  EXPECT_TRUE(requests.wanted());
  EXPECT_EQ(requests.wait(after, 0ms).cover, Cover::None);

  // The job's next pass covers it; while that job pauses, the request is still waiting
  // on it rather than free to run a pass of its own.
  const auto covering = requests.begin_pass();
  EXPECT_FALSE(requests.wanted()) << "one pass, however many asked";
  EXPECT_EQ(requests.wait(after, 0ms).cover, Cover::Running);
  requests.job_ended(covering, FAILED);
  const auto waited = requests.wait(after, 0ms);
  EXPECT_EQ(waited.cover, Cover::Ended);
  EXPECT_THAT(waited.outcome, HasErrorText("nere"));
}

TEST(ScanRequests, AJobEndingWithoutACoveringPassLeavesTheRequestToItsAsker) {
  ScanRequests requests;
  const auto running = requests.begin_pass();
  const auto after = requests.request();
  requests.job_ended(running, {});
  EXPECT_EQ(requests.wait(after, 0ms).cover, Cover::None);

  // A later job's end covers an earlier request; an earlier job's end, arriving last,
  // does not take its place.
  const auto later = requests.begin_pass();
  requests.job_ended(later, {});
  requests.job_ended(running, FAILED);
  const auto waited = requests.wait(after, 0ms);
  EXPECT_EQ(waited.cover, Cover::Ended);
  EXPECT_THAT(waited.outcome, Succeeds());
}

}  // namespace
}  // namespace tavro
