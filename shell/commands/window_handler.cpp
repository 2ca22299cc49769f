/*
 * Adapts the window's bridge to the router: each invocation is dispatched with a CommandReply
 * whose sink forwards its single answer to the bridge's Reply, as ok or as err. The handler keeps
 * the shared router alive.
 */
#include "shell/commands/window_handler.hpp"

#include <utility>

namespace tavro::shell {

platform::webview::CommandHandler window_command_handler(std::shared_ptr<const Router> router) {
  return [router = std::move(router)](const platform::webview::Command& command,
                                      platform::webview::Reply reply) {
    // A CommandReply dropped unanswered answers NO_ANSWER, the window's own text for it.
    router->dispatch(command.name, command.args_json,
                     CommandReply([reply = std::move(reply)](CommandAnswer answer) mutable {
                       if (answer.ok) {
                         reply.ok(std::move(answer.text));
                       } else {
                         reply.err(std::move(answer.text));
                       }
                     }));
  };
}

}  // namespace tavro::shell
