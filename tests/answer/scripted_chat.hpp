// ScriptedChat: a ChatClient for answering tests. Each chat_stream call plays the next
// step of its script: the pieces go to the token callback (stopping when it says so),
// then the step's failure or a reply of the pieces received. It records every request.
// Used from one thread at a time.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/runtime/client.hpp"

namespace tavro::testing {

struct ChatStep {
  std::vector<std::string> pieces;
  std::optional<RuntimeError> failure;  // after the pieces
};

class ScriptedChat : public ChatClient {
 public:
  explicit ScriptedChat(std::vector<ChatStep> steps) : steps_(std::move(steps)) {}

  std::expected<ChatReply, RuntimeError> chat_stream(const std::vector<ChatMessage>& messages,
                                                     const SamplingParams&,
                                                     const TokenCallback& on_token) const override {
    requests.push_back(messages);
    if (requests.size() > steps_.size()) return std::unexpected(RuntimeError::Protocol{"no step"});
    const auto& step = steps_[requests.size() - 1];
    ChatReply reply{"", 40, 0};
    for (const auto& piece : step.pieces) {
      reply.text += piece;
      ++reply.completion_tokens;
      if (on_token && on_token(piece)) break;
    }
    if (step.failure) return std::unexpected(*step.failure);
    return reply;
  }
  // With `stop_before_pieces`, the stop is polled once before the pieces, as a server
  // is while it reads the prompt; a stop there gives the empty reply.
  std::expected<ChatReply, RuntimeError> chat_stream_until(
      const std::vector<ChatMessage>& messages, const SamplingParams& params,
      const TokenCallback& on_token, const StopCondition& stop) const override {
    if (stop_before_pieces && stop && stop()) {
      requests.push_back(messages);
      return ChatReply{"", 0, 0};
    }
    return ChatClient::chat_stream_until(messages, params, on_token, stop);
  }
  std::expected<std::string, RuntimeError> describe_image(ByteSpan, std::string_view,
                                                          std::string_view) const override {
    return std::unexpected(RuntimeError::Protocol{"not scripted"});
  }

  mutable std::vector<std::vector<ChatMessage>> requests;
  bool stop_before_pieces = false;

 private:
  std::vector<ChatStep> steps_;
};

}  // namespace tavro::testing
