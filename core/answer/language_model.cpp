#include "core/answer/language_model.hpp"

#include <variant>

namespace tavro {
namespace {

// The caller's callback, recording that a piece arrived: after that, a retry would
// show the page the start of the reply twice.
TokenCallback mark_token_seen(bool& seen, const TokenCallback& on_token) {
  return [&seen, &on_token](std::string_view piece) {
    seen = true;
    return on_token && on_token(piece);
  };
}

}  // namespace

std::expected<ChatReply, RuntimeError> chat_with_retry(Engine& engine,
                                                       const std::vector<ChatMessage>& messages,
                                                       const SamplingParams& params,
                                                       const TokenCallback& on_token,
                                                       const StopCondition& stop) {
  bool token_seen = false;
  const TokenCallback marked = mark_token_seen(token_seen, on_token);
  for (bool retried = false;; retried = true) {
    auto client = engine.chat_client();
    if (!client) return std::unexpected(RuntimeError::Unavailable{client.error().text()});
    auto reply = (*client)->chat_stream_until(messages, params, marked, stop);
    const bool retry = !reply && std::holds_alternative<RuntimeError::Http>(reply.error().value) &&
                       !token_seen && !retried;
    if (!retry) return reply;
  }
}

std::expected<std::string, RuntimeError> describe_image_unsupported() {
  return std::unexpected(RuntimeError::Unavailable{"bildstöd är inte aktiverat"});
}

std::expected<ChatReply, RuntimeError> EngineLanguageModel::chat_impl(
    const std::vector<ChatMessage>& messages, const SamplingParams& params,
    const TokenCallback& on_token, const StopCondition& stop) {
  return chat_with_retry(*engine_, messages, params, on_token, stop);
}

std::expected<std::string, RuntimeError> EngineLanguageModel::describe_image_impl(
    ByteSpan, std::string_view) {
  return describe_image_unsupported();
}

}  // namespace tavro
