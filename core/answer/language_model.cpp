#include "core/answer/language_model.hpp"

#include <variant>

namespace tavro {
namespace {

// The caller's callback, recording what arrived: after a piece, a retry would show the
// page the start of the reply twice; and a stopped stream returns what arrived.
TokenCallback mark_token_seen(bool& seen, std::string& received, const TokenCallback& on_token) {
  return [&seen, &received, &on_token](std::string_view piece) {
    seen = true;
    received += piece;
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
  std::string received;
  const TokenCallback marked = mark_token_seen(token_seen, received, on_token);
  // A stop that ends the request before the server has sent its status reads as a
  // transfer failure; the caller asked for it, so it is neither retried nor an error.
  bool stopped = false;
  const StopCondition watched = !stop ? StopCondition{} : [&stopped, &stop] {
    stopped = stopped || stop();
    return stopped;
  };
  for (bool retried = false;; retried = true) {
    auto client = engine.chat_client();
    if (!client) return std::unexpected(RuntimeError::Unavailable{client.error().text()});
    auto reply = (*client)->chat_stream_until(messages, params, marked, watched);
    if (!reply && stopped) return ChatReply{std::move(received), 0, 0};
    const bool retry = !reply && std::holds_alternative<RuntimeError::Http>(reply.error().value) &&
                       !token_seen && !retried;
    if (!retry) return reply;
  }
}

std::expected<std::optional<ChatReply>, RuntimeError> quiet_chat_until(
    LanguageModel& model, const std::vector<ChatMessage>& messages, const SamplingParams& params,
    const StopCondition& stop) {
  bool stopped = false;
  const StopCondition watched = [&stopped, &stop] {
    stopped = stopped || (stop && stop());
    return stopped;
  };
  auto reply = model.chat(
      messages, params, [&watched](std::string_view) { return watched(); }, watched);
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (stopped) return std::nullopt;
  return std::move(*reply);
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
