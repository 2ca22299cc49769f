// The window's command handler: moves each invocation from the page's bridge into the
// router, and the router's one answer back into the bridge's reply. Nothing else.
//
// Threads: the handler runs on the GTK thread, as the window calls it; answers may come
// from any thread (the window's Reply is safe for that). The handler shares the router.
#pragma once

#include <memory>

#include "platform/webview/webview.hpp"
#include "shell/commands/router.hpp"

namespace tavro::shell {

platform::webview::CommandHandler window_command_handler(std::shared_ptr<const Router> router);

}  // namespace tavro::shell
