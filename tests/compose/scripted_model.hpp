// ScriptedModel: a LanguageModel for the composition tests. Each chat call asks
// `respond` for the reply to its messages (a failure is returned as it is), polls the
// stop condition once as a server does while it reads the prompt (a stop then gives the
// empty reply), and streams the reply word by word to the token callback, keeping what
// arrived when the callback stops.
// It records each call's messages and sampling. Used from one thread at a time.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/answer/language_model.hpp"

namespace tavro::testing {

class ScriptedModel : public LanguageModel {
 public:
  using Responder =
      std::function<std::expected<std::string, RuntimeError>(const std::vector<ChatMessage>&)>;

  explicit ScriptedModel(Responder respond) : respond_(std::move(respond)) {}

  struct Call {
    std::vector<ChatMessage> messages;
    SamplingParams params;
  };
  std::vector<Call> calls;

  // The user texts of the calls whose system message starts with `prefix`.
  std::vector<std::string> users_after(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& call : calls) {
      if (call.messages.front().content.starts_with(prefix))
        out.push_back(call.messages[1].content);
    }
    return out;
  }

 protected:
  std::expected<ChatReply, RuntimeError> chat_impl(const std::vector<ChatMessage>& messages,
                                                   const SamplingParams& params,
                                                   const TokenCallback& on_token,
                                                   const StopCondition& stop) override {
    calls.push_back({messages, params});
    auto text = respond_(messages);
    if (!text) return std::unexpected(text.error());
    ChatReply reply;
    if (stop && stop()) return reply;
    std::size_t start = 0;
    while (start < text->size()) {
      std::size_t end = text->find(' ', start);
      end = end == std::string::npos ? text->size() : end + 1;
      const std::string_view piece = std::string_view(*text).substr(start, end - start);
      reply.text += piece;
      start = end;
      if (on_token && on_token(piece)) break;
    }
    return reply;
  }
  std::expected<std::string, RuntimeError> describe_image_impl(ByteSpan,
                                                               std::string_view) override {
    return std::unexpected(RuntimeError::Unavailable{"ingen bild"});
  }

 private:
  Responder respond_;
};

}  // namespace tavro::testing
