// LanguageModel: how answering, follow-ups, memory and composition call the answering
// model. Its implementation over the Engine streams through the Engine's chat client
// with one retry (chat_with_retry); image descriptions are not offered through it.
//
// Threads: callable from any thread; the token callback and the stop check run on the
// calling thread while the reply streams. Replies belong to the caller.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.hpp"
#include "core/errors.hpp"
#include "core/runtime/client.hpp"
#include "core/runtime/engine.hpp"

namespace tavro {

class LanguageModel {
 public:
  virtual ~LanguageModel() = default;

  // One streamed chat completion: each piece goes to `on_token` (true stops the stream,
  // keeping what arrived); `stop` is polled while the server sends nothing too. Either
  // may be empty.
  [[nodiscard]] std::expected<ChatReply, RuntimeError> chat(
      const std::vector<ChatMessage>& messages, const SamplingParams& params,
      const TokenCallback& on_token, const StopCondition& stop = {}) {
    return chat_impl(messages, params, on_token, stop);
  }
  [[nodiscard]] std::expected<std::string, RuntimeError> describe_image(ByteSpan bytes,
                                                                        std::string_view mime) {
    return describe_image_impl(bytes, mime);
  }

 protected:
  virtual std::expected<ChatReply, RuntimeError> chat_impl(const std::vector<ChatMessage>& messages,
                                                           const SamplingParams& params,
                                                           const TokenCallback& on_token,
                                                           const StopCondition& stop) = 0;
  virtual std::expected<std::string, RuntimeError> describe_image_impl(ByteSpan bytes,
                                                                       std::string_view mime) = 0;
};

// The Engine as LanguageModel: chat is chat_with_retry, describe_image always
// describe_image_unsupported. Shares ownership of the Engine.
class EngineLanguageModel final : public LanguageModel {
 public:
  explicit EngineLanguageModel(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}

 protected:
  std::expected<ChatReply, RuntimeError> chat_impl(const std::vector<ChatMessage>& messages,
                                                   const SamplingParams& params,
                                                   const TokenCallback& on_token,
                                                   const StopCondition& stop) override;
  std::expected<std::string, RuntimeError> describe_image_impl(ByteSpan bytes,
                                                               std::string_view mime) override;

 private:
  const std::shared_ptr<Engine> engine_;
};

// A chat through the Engine's chat client. A client the Engine cannot hand out is
// Unavailable with its text. An Http failure before any piece arrived is retried once
// on a client asked for afresh; a failure after a piece, a second Http failure, and
// every Protocol or Unavailable failure are returned unchanged. Once `stop` has answered
// true a failing stream is no failure: the reply is what arrived, with no token counts.
[[nodiscard]] std::expected<ChatReply, RuntimeError> chat_with_retry(
    Engine& engine, const std::vector<ChatMessage>& messages, const SamplingParams& params,
    const TokenCallback& on_token, const StopCondition& stop = {});

// A chat whose pieces reach no one (memory extraction, composition), ended by `stop`,
// which is polled on every piece and while the server sends nothing (a long prompt, a
// stalled server). The reply; none when `stop` ended it, as a cut reply means nothing
// reliable; a model failure as it is.
[[nodiscard]] std::expected<std::optional<ChatReply>, RuntimeError> quiet_chat_until(
    LanguageModel& model, const std::vector<ChatMessage>& messages, const SamplingParams& params,
    const StopCondition& stop);

// Always Unavailable "bildstöd är inte aktiverat": question answering describes no image.
[[nodiscard]] std::expected<std::string, RuntimeError> describe_image_unsupported();

}  // namespace tavro
