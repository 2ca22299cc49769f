// GatedApp: a RecordingApp that holds the thread emitting the first event whose JSON
// contains a given text until the test opens the gate, so a test can act while a job
// stands at a known point (a scan between its walk and its indexing, say).
//
// Both waits are bounded (tests/support/wait.hpp): a job that never reaches the gate
// fails the test's wait with a message, and a gate the test never opens (a test that
// stopped early) lets the job go on after the limit with a failure of its own, so the
// test's threads can still be joined.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include "tests/support/recording_app.hpp"
#include "tests/support/wait.hpp"

namespace tavro::testing {

class GatedApp : public RecordingApp {
 public:
  explicit GatedApp(std::string at) : at_(std::move(at)) {}

  std::expected<void, platform::webview::EmitError> emit(std::string_view name,
                                                         std::string payload_json) override {
    const bool gate = payload_json.find(at_) != std::string::npos;
    auto emitted = RecordingApp::emit(name, std::move(payload_json));
    if (gate) {
      std::unique_lock lock(mutex_);
      if (!reached_) {
        reached_ = true;
        changed_.notify_all();
        if (!changed_.wait_for(lock, HOLD_LIMIT, [this] { return open_; })) {
          ADD_FAILURE() << "the gate at " << at_ << " was not opened within " << HOLD_LIMIT.count()
                        << " ms";
        }
      }
    }
    return emitted;
  }

  // Waits until a job stands at the gate, at most `limit`.
  [[nodiscard]] ::testing::AssertionResult wait_until_reached(
      std::chrono::milliseconds limit = WAIT_LIMIT) {
    std::unique_lock lock(mutex_);
    if (changed_.wait_for(lock, limit, [this] { return reached_; })) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "no job reached the gate at " << at_ << " within " << limit.count() << " ms";
  }
  void open() {
    const std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  // Longer than a test's own waits, so a test that gives up on one still opens the gate
  // in time and its failure is the only one.
  static constexpr std::chrono::milliseconds HOLD_LIMIT = 3 * WAIT_LIMIT;

  const std::string at_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool reached_ = false;
  bool open_ = false;
};

}  // namespace tavro::testing
