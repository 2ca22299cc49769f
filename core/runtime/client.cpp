// The two llama-server clients: each request goes through model_http, its reply
// through embeddings_reply or stream_reply.
#include "core/runtime/client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "core/runtime/embeddings_reply.hpp"
#include "core/runtime/model_http.hpp"
#include "core/runtime/request_bodies.hpp"
#include "core/runtime/stream_reply.hpp"
#include "core/unicode.hpp"

namespace tavro {
namespace {

// What a request of a client whose server was stopped ends with.
RuntimeError server_stopped_error() {
  return RuntimeError::Http{"förfrågan avbröts eftersom modellmotorn stoppades"};
}

// True only when the options carry a flag and it has been raised; a client built without
// server_stopped never reads as stopped.
bool raised(const ClientOptions& options) {
  return options.server_stopped && options.server_stopped->load();
}

}  // namespace

const EmbeddingProfile& default_embedding_profile() {
  // A function-local static built once on first call and shared by every caller, its values given
  // positionally in EmbeddingProfile's member order.
  static const EmbeddingProfile profile{
      "Qwen3-Embedding-0.6B",
      "GGUF Q8_0 (Qwen/Qwen3-Embedding-0.6B-GGUF)",
      "q8_0",
      1024,
      true,
      "Given a question, retrieve passages from documents that answer the question",
  };
  return profile;
}

ChatMessage chat_message_user(std::string content) { return {"user", std::move(content), {}}; }

ChatMessage chat_message_system(std::string_view content) {
  return {"system", std::string(content), {}};
}

// ---- the embedding client --------------------------------------------------------------

ServerEmbeddingClient::ServerEmbeddingClient(std::uint16_t port, std::string api_key,
                                             EmbeddingProfile profile,
                                             std::shared_ptr<platform::HttpTransport> transport,
                                             ClientOptions options)
    : base_url_(fmt::format("http://127.0.0.1:{}", port)),
      api_key_(std::move(api_key)),
      profile_(std::move(profile)),
      transport_(std::move(transport)),
      options_(std::move(options)) {}

std::expected<std::vector<Vector>, RuntimeError> ServerEmbeddingClient::post_embeddings(
    const std::vector<std::string>& batch) const {
  const auto request = model_request(base_url_ + "/v1/embeddings", api_key_,
                                     embeddings_request_body(batch), options_.idle_timeout);
  // The body is created on the first piece, once the status is known, so its limit follows the
  // status: a 200 reply may grow to EMBEDDING_REPLY_LIMIT, any other only to ERROR_BODY_LIMIT.
  std::optional<LimitedBody> body;
  long status_seen = 0;
  auto outcome = transport_->send(
      request,
      [&](long status, std::string_view piece) {
        status_seen = status;
        if (!body) body.emplace(status == 200 ? EMBEDDING_REPLY_LIMIT : ERROR_BODY_LIMIT);
        return body->append(piece);
      },
      [&] { return raised(options_); });
  // Checked before the transfer result, so a request cut short by a stopped server reports that
  // rather than the transport's abort error.
  if (raised(options_)) return std::unexpected(server_stopped_error());
  if (!outcome) return std::unexpected(transfer_error(status_seen, outcome.error()));
  // When no piece arrived at all, body stays empty and the text reads as empty.
  const std::string_view text = body ? body->text() : std::string_view();
  if (auto ok = check_http_status(outcome->status, text); !ok) return std::unexpected(ok.error());
  // Checked after the status, so a non-200 reply over its own limit still yields the status error;
  // only a cut 200 body becomes Protocol.
  if (body && body->cut()) {  // status 200: a reply over the limit
    return std::unexpected(
        RuntimeError::Protocol{fmt::format("svaret är större än {} byte", EMBEDDING_REPLY_LIMIT)});
  }
  return parse_embeddings_reply(text, batch.size());
}

std::expected<std::vector<Vector>, RuntimeError> ServerEmbeddingClient::embed_documents(
    const std::vector<std::string>& texts) const {
  std::vector<Vector> vectors;
  vectors.reserve(texts.size());
  // Example: 40 texts go as batches of 0 to 16, 16 to 32 and 32 to 40; an empty list skips the
  // loop and returns no vectors without sending any request.
  for (std::size_t start = 0; start < texts.size(); start += EMBEDDING_BATCH_SIZE) {
    const auto end = std::min(texts.size(), start + EMBEDDING_BATCH_SIZE);
    std::vector<std::string> batch(texts.begin() + static_cast<std::ptrdiff_t>(start),
                                   texts.begin() + static_cast<std::ptrdiff_t>(end));
    auto part = post_embeddings(batch);
    // The first failing batch ends the whole call, and the vectors from earlier batches are
    // dropped.
    if (!part) return std::unexpected(std::move(part.error()));
    for (auto& vector : *part) vectors.push_back(std::move(vector));
  }
  return vectors;
}

std::expected<Vector, RuntimeError> ServerEmbeddingClient::embed_query(
    std::string_view question) const {
  auto vectors =
      post_embeddings({fmt::format("Instruct: {}\nQuery: {}", profile_.instruction, question)});
  if (!vectors) return std::unexpected(std::move(vectors.error()));
  return std::move(vectors->front());
}

// ---- the chat client -------------------------------------------------------------------

ServerChatClient::ServerChatClient(std::uint16_t port, std::string api_key,
                                   std::shared_ptr<platform::HttpTransport> transport,
                                   ClientOptions options)
    : base_url_(fmt::format("http://127.0.0.1:{}", port)),
      api_key_(std::move(api_key)),
      transport_(std::move(transport)),
      options_(std::move(options)) {}

std::expected<ChatReply, RuntimeError> ServerChatClient::stream(const std::string& body,
                                                                const TokenCallback& on_token,
                                                                const StopCondition& stop,
                                                                bool keep_usage) const {
  const auto request =
      model_request(base_url_ + "/v1/chat/completions", api_key_, body, options_.idle_timeout);
  // chat_stream and chat_stream_until pass true for keep_usage; describe_image passes false.
  StreamReader reader(on_token, keep_usage);
  LimitedBody error_body(ERROR_BODY_LIMIT);
  long status_seen = 0;
  auto outcome = transport_->send(
      request,
      [&](long status, std::string_view piece) {
        status_seen = status;
        // Non-200 bodies go to the bounded error buffer and never reach the stream reader or
        // on_token.
        if (status != 200) return error_body.append(piece);
        return reader.feed(piece);
      },
      [&] { return raised(options_) || (stop && stop()); });
  // Order matters: a failure the reader already saw comes first, then a stream that reached its
  // end, even if the server stopped or the transfer failed after it; only after those come the
  // stopped flag, the transport error and the status.
  if (reader.failure()) return std::unexpected(*reader.failure());
  if (reader.finished()) return std::move(reader.reply());
  if (raised(options_)) return std::unexpected(server_stopped_error());
  if (!outcome) return std::unexpected(transfer_error(status_seen, outcome.error()));
  if (auto ok = check_http_status(outcome->status, error_body.text()); !ok) {
    return std::unexpected(ok.error());
  }
  // Stopped by the caller: the text received so far is returned without calling end_of_body.
  if (outcome->stopped) return std::move(reader.reply());  // the caller's stop condition
  // The body ended without the reader finishing, so end_of_body decides whether that counts as a
  // failure, such as a 200 body with no data line.
  reader.end_of_body();
  if (reader.failure()) return std::unexpected(*reader.failure());
  return std::move(reader.reply());
}

std::expected<ChatReply, RuntimeError> ServerChatClient::chat_stream(
    const std::vector<ChatMessage>& messages, const SamplingParams& params,
    const TokenCallback& on_token) const {
  // With an empty stop condition, only the stopped-server flag can end the transfer early.
  return stream(chat_request_body(messages, params), on_token, {}, true);
}

std::expected<ChatReply, RuntimeError> ServerChatClient::chat_stream_until(
    const std::vector<ChatMessage>& messages, const SamplingParams& params,
    const TokenCallback& on_token, const StopCondition& stop) const {
  return stream(chat_request_body(messages, params), on_token, stop, true);
}

std::expected<std::string, RuntimeError> ServerChatClient::describe_image(
    ByteSpan bytes, std::string_view media_type, std::string_view prompt) const {
  ChatMessage message{"user",
                      std::string(prompt),
                      {ImageData{Bytes(bytes.begin(), bytes.end()), std::string(media_type)}}};
  // Temperature 0.2, top_p 0.95, top_k 64 and at most 500 tokens, given in SamplingParams member
  // order.
  const SamplingParams params{0.2f, 0.95f, 64, 500};
  // No token callback and no stop condition, so the whole reply is collected and trimmed
  // afterwards.
  auto reply = stream(chat_request_body({message}, params), {}, {}, false);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return std::string(trim_white_space(reply->text));
}

}  // namespace tavro
