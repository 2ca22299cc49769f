// GatedApp: a RecordingApp that holds the thread emitting the first event whose JSON
// contains a given text until the test opens the gate, so a test can act while a job
// stands at a known point (a scan between its walk and its indexing, say).
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>

#include "tests/support/recording_app.hpp"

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
        changed_.wait(lock, [this] { return open_; });
      }
    }
    return emitted;
  }

  // Waits until a job stands at the gate.
  void wait_until_reached() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return reached_; });
  }
  void open() {
    const std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  const std::string at_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool reached_ = false;
  bool open_ = false;
};

}  // namespace tavro::testing
