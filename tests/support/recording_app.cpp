/*
 * Every method takes mutex_, so emits from several threads each land whole and in one order, and
 * readers get copies rather than the vector itself.
 */
#include "tests/support/recording_app.hpp"

namespace tavro::testing {

std::expected<void, platform::webview::EmitError> RecordingApp::emit(std::string_view name,
                                                                     std::string payload_json) {
  std::lock_guard lock(mutex_);
  // While a failure is set, the event is dropped and its message is returned as the EmitError.
  if (failure_) return std::unexpected(platform::webview::EmitError{*failure_});
  events_.push_back({std::string(name), std::move(payload_json)});
  return {};
}

void RecordingApp::fail_with(std::optional<std::string> message) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(message);
}

std::vector<EmittedEvent> RecordingApp::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::string> RecordingApp::payloads(std::string_view name) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& event : events_) {
    if (event.name == name) out.push_back(event.json);
  }
  return out;
}

}  // namespace tavro::testing
