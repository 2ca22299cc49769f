// RecordingApp: an AppHandle for tests. It keeps every emitted event (name and JSON
// text) in order, and can be told to refuse emission to show that senders carry on.
// Safe to call from several threads at once.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/events.hpp"

namespace tavro::testing {

struct EmittedEvent {
  std::string name;
  std::string json;
  bool operator==(const EmittedEvent&) const = default;
};

class RecordingApp : public AppHandle {
 public:
  std::expected<void, platform::webview::EmitError> emit(std::string_view name,
                                                         std::string payload_json) override;
  // Records nothing; tests of the window itself cover ending the program.
  void request_exit(int) override {}

  // From now on every emit fails with `message` (and records nothing); none restores.
  void fail_with(std::optional<std::string> message);
  std::vector<EmittedEvent> events() const;
  // The JSON texts of the events named `name`, in order.
  std::vector<std::string> payloads(std::string_view name = UI_EVENT_NAME) const;

 private:
  mutable std::mutex mutex_;
  std::vector<EmittedEvent> events_;
  std::optional<std::string> failure_;
};

}  // namespace tavro::testing
