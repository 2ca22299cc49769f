// Bounded waits for tests. Every wait in a test gives up after a limit and says what it
// waited for, so a fault shows as a failure with a message, not as a hang that only the
// test runner's timeout ends.
//
// Threads: any; `done` is called on the waiting thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string_view>
#include <thread>

namespace tavro::testing {

// Long enough for a loaded machine, short beside the test runner's timeout.
inline constexpr std::chrono::milliseconds WAIT_LIMIT{20'000};

// Polls `done` every millisecond until it holds, at most `limit`:
//   ASSERT_TRUE(wait_until([&] { return ...; }, "three askers waiting"));
// fails with "gave up after 20000 ms waiting until three askers waiting".
template <class Done>
::testing::AssertionResult wait_until(Done&& done, std::string_view what,
                                      std::chrono::milliseconds limit = WAIT_LIMIT) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) {
      return ::testing::AssertionFailure()
             << "gave up after " << limit.count() << " ms waiting until " << what;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return ::testing::AssertionSuccess();
}

}  // namespace tavro::testing
