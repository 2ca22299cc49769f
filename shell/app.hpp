// The desktop application: the window layer started, the command router wired to it,
// set-up run once the main loop is ready (setup.hpp, then watching, the Service handed
// to the router, the window opened with the page), and shut-down when the window is
// destroyed.
//
// Threads: the calling thread becomes the GTK thread and stays in the main loop until
// the window is gone.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "core/service/service.hpp"
#include "platform/webview/webview.hpp"
#include "shell/commands/router.hpp"

namespace tavro::shell {

// The set-up step, run once the main loop is ready: the Service built (setup.hpp),
// watching started, the Service handed to the router, the window opened with the page.
// The Service, or the text that ends the start. (The start-up benchmark runs it too.)
[[nodiscard]] std::expected<std::shared_ptr<Service>, std::string> set_up_application(
    platform::webview::WebviewApp& app, Router& router, const std::vector<std::string>& args);

// Runs the application and returns the exit code: 0 once the window was closed; 1 when
// the window layer could not start ("fel vid start av Tavro: …" on standard error) or
// set-up failed (its text on standard error, no window shown).
int run_desktop_app(const std::vector<std::string>& args);

}  // namespace tavro::shell
