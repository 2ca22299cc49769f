// Follows the desktop's light or dark preference.
//
// GTK 3 knows only its theme's own preference, so on desktops that publish the user's
// choice through the settings portal (org.freedesktop.appearance "color-scheme": 0 no
// preference, 1 dark, 2 light) the page would never see the desktop switch to dark.
// This watch reads that setting once and again on every change and hands it to GTK as
// "gtk-application-prefer-dark-theme", which WebKit reports to the page as
// `prefers-color-scheme`. Without a session bus or a portal nothing changes.
//
// GTK thread only: made, used and destroyed there. Everything it does is asynchronous,
// so start-up never waits for the bus; what arrives after the watch is gone is dropped.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

namespace tavro::platform::webview::detail {

// The portal's value as a preference for dark: 1 yes, 2 no, anything else none.
std::optional<bool> prefers_dark(std::uint32_t color_scheme);

class DesktopScheme {
 public:
  DesktopScheme();
  ~DesktopScheme();
  DesktopScheme(const DesktopScheme&) = delete;
  DesktopScheme& operator=(const DesktopScheme&) = delete;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tavro::platform::webview::detail
