// CommandReply: the one answer a page command owes the page.
//
// A reply is answered once: with a JSON value (`ok`) or with an error text (`err`). A
// second answer is ignored. A reply destroyed unanswered answers NO_ANSWER by itself, so
// no promise in the page waits for ever and a command that forgets to answer is seen.
//
// Threads: a reply may be moved to another thread and answered there; answering is
// safe from any one thread at a time. The answer goes to the sink given at
// construction, which the window layer, the page's test host or a test provides.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/webview/bridge_texts.hpp"

namespace tavro::shell {

// The page's promise for a reply that was dropped unanswered: the window's own text.
using platform::webview::NO_ANSWER;

struct CommandAnswer {
  bool ok = false;
  std::string text;  // ok: one JSON value; otherwise the error text
  bool operator==(const CommandAnswer&) const = default;
};

class CommandReply {
 public:
  using Sink = std::move_only_function<void(CommandAnswer)>;

  explicit CommandReply(Sink sink) : sink_(std::move(sink)) {}
  CommandReply(CommandReply&& other) noexcept : sink_(std::exchange(other.sink_, nullptr)) {}
  CommandReply& operator=(CommandReply&& other) noexcept;
  CommandReply(const CommandReply&) = delete;
  CommandReply& operator=(const CommandReply&) = delete;
  ~CommandReply();

  void ok(std::string value_json) { answer({true, std::move(value_json)}); }
  void err(std::string text) { answer({false, std::move(text)}); }
  bool answered() const { return !sink_; }

 private:
  void answer(CommandAnswer answer);
  void drop() noexcept;
  Sink sink_;
};

}  // namespace tavro::shell
