// The texts the page's promises get for failures of the bridge itself, not of a command.
// GTK-free, so the shell's command replies, which must answer a dropped command as the
// window does, take the same text from here.
//
// Threads: constants only.
#pragma once

#include <string_view>

namespace tavro::platform::webview {

// A bridge message from any page but the program's own.
inline constexpr std::string_view FOREIGN_PAGE =
    "meddelanden tas bara emot från programmets egen sida";
// A command whose reply was dropped unanswered.
inline constexpr std::string_view NO_ANSWER = "kommandot svarade inte";
// A command whose result was not one JSON value.
inline constexpr std::string_view BAD_ANSWER = "kommandot gav ett ogiltigt svar";
// A picked path that is not valid UTF-8.
inline constexpr std::string_view PATH_NOT_TEXT = "den valda sökvägen kan inte visas som text";
// An address to open outside whose opener (xdg-open) could not be started; GLib's reason
// follows after a colon.
inline constexpr std::string_view BROWSER_NOT_STARTED = "webbläsaren kan inte startas";
// An address to open outside that is neither http: nor https:.
inline constexpr std::string_view ONLY_WEB_LINKS = "bara http- och https-adresser kan öppnas";

}  // namespace tavro::platform::webview
