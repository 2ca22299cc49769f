#include "shell/commands/reply.hpp"

#include <utility>

namespace tavro::shell {

CommandReply& CommandReply::operator=(CommandReply&& other) noexcept {
  if (this != &other) {
    drop();
    sink_ = std::exchange(other.sink_, nullptr);
  }
  return *this;
}

CommandReply::~CommandReply() { drop(); }

void CommandReply::drop() noexcept {
  if (!sink_) return;
  try {
    answer({false, std::string(NO_ANSWER)});
  } catch (...) {
    // A sink failing while the reply is dropped has nobody left to tell.
  }
}

void CommandReply::answer(CommandAnswer answer) {
  if (!sink_) return;
  // Taken out first: a sink that throws or answers again cannot answer twice.
  Sink sink = std::exchange(sink_, nullptr);
  sink(std::move(answer));
}

}  // namespace tavro::shell
