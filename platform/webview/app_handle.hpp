// The application handle: what core code may ask of the running desktop application.
//
// Core code emits events to the page and asks the program to end through this
// interface and never touches the window itself. Every member may be called from any
// thread, by several threads at once. Events reach the page in the order in which the
// calls were made, across all threads, and after every event emitted before them; an
// event emitted while no page is there to receive it (before the window is made or
// after it is gone) is dropped without error.
//
// Ownership: handles are shared (`std::shared_ptr<AppHandle>`) and cheap to copy; a
// handle outliving the application is harmless, its calls then do nothing.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tavro::platform::webview {

// Whether `name` may name an event: not empty; only ASCII letters, digits, '-', '/',
// ':' and '_'. Every implementation refuses any other name, and callers check first.
constexpr bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '/' || c == ':' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

// An event that was refused before anything was sent.
struct EmitError {
  std::string message;
  bool operator==(const EmitError&) const = default;
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Delivers the event `name` with the JSON value `payload_json` to the page, where
  // `window.__tavro.dispatch(name, payload)` receives the parsed value. A name that
  // is_valid_event_name refuses is refused.
  [[nodiscard]] virtual std::expected<void, EmitError> emit(std::string_view name,
                                                            std::string payload_json) = 0;

  // Closes the window and ends the main loop, which then returns `exit_code`. Done as
  // soon as the GTK thread is free, ahead of work and events still queued for it, which
  // are dropped as when the user closes the window.
  virtual void request_exit(int exit_code) = 0;
};

}  // namespace tavro::platform::webview
