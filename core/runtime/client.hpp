// The two model-server clients as the rest of the core sees them: EmbeddingClient
// (vectors for passages and questions) and ChatClient (streamed chat completions and
// image descriptions), with the records they take and give.
//
// A client is immutable after construction and may be used from several threads at
// once; it stays usable until its server stops, after which its requests fail. The
// engine (core/runtime/engine.hpp) hands out shared references to them.
//
// The second half holds the clients of a running llama-server (ServerEmbeddingClient,
// ServerChatClient; wire protocol in docs/formats/model-server.md). The request bodies,
// the reply readers and the status rule have headers of their own beside this one;
// the retrying facade through which indexing and answering embed texts is in
// core/service/embedding.hpp.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.hpp"
#include "core/errors.hpp"
#include "core/runtime/profile.hpp"
#include "platform/http/http.hpp"

namespace tavro {

using Vector = std::vector<float>;

struct ImageData {
  Bytes bytes;
  std::string mime;
};

struct ChatMessage {
  std::string role;
  std::string content;
  std::vector<ImageData> images;
};

struct SamplingParams {
  float temperature = 0.0f;
  float top_p = 1.0f;
  std::uint32_t top_k = 0;
  std::uint32_t max_tokens = 0;
};

struct ChatReply {
  std::string text;
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
};

// Receives each non-empty piece of a streamed reply; returns true to stop the stream.
using TokenCallback = std::function<bool(std::string_view piece)>;
// Polled while a reply streams, also while no piece arrives; true ends the stream as a
// stopping token callback does. May be empty.
using StopCondition = std::function<bool()>;

class EmbeddingClient {
 public:
  virtual ~EmbeddingClient() = default;
  virtual const EmbeddingProfile& profile() const = 0;
  // One vector per text, in the order of `texts`.
  [[nodiscard]] virtual std::expected<std::vector<Vector>, RuntimeError> embed_documents(
      const std::vector<std::string>& texts) const = 0;
  [[nodiscard]] virtual std::expected<Vector, RuntimeError> embed_query(
      std::string_view question) const = 0;
};

class ChatClient {
 public:
  virtual ~ChatClient() = default;
  [[nodiscard]] virtual std::expected<ChatReply, RuntimeError> chat_stream(
      const std::vector<ChatMessage>& messages, const SamplingParams& params,
      const TokenCallback& on_token) const = 0;
  // As chat_stream, and also stops (keeping what arrived) once `stop` answers true,
  // which is checked while the server sends nothing too, so a stalled server cannot
  // hold a cancelled caller. Clients that cannot poll only see it between pieces.
  [[nodiscard]] virtual std::expected<ChatReply, RuntimeError> chat_stream_until(
      const std::vector<ChatMessage>& messages, const SamplingParams& params,
      const TokenCallback& on_token, const StopCondition& stop) const {
    if (!stop) return chat_stream(messages, params, on_token);
    return chat_stream(messages, params, [&](std::string_view piece) {
      return (on_token && on_token(piece)) || stop();
    });
  }
  [[nodiscard]] virtual std::expected<std::string, RuntimeError> describe_image(
      ByteSpan bytes, std::string_view media_type, std::string_view prompt) const = 0;
};

// ---- The clients of a running llama-server ------------------------------------------

// The profile of the embedding model the engine runs.
const EmbeddingProfile& default_embedding_profile();

inline constexpr std::size_t EMBEDDING_BATCH_SIZE = 16;
inline constexpr std::size_t EMBEDDING_REPLY_LIMIT = 10 * 1024 * 1024;
// A dead server fails fast.
inline constexpr std::chrono::milliseconds MODEL_CONNECT_TIMEOUT{3000};
// A server that stops sending fails a request after this long without a byte: longer
// than the slowest prompt processing on a processor before the first piece.
inline constexpr std::chrono::milliseconds MODEL_IDLE_TIMEOUT{300'000};

// What a client's requests share besides its server's address.
struct ClientOptions {
  std::chrono::milliseconds idle_timeout = MODEL_IDLE_TIMEOUT;
  // Raised by the server slot that made the client when it stops that server: every
  // request then ends at once with Http, a stalled one too. Null: never raised.
  std::shared_ptr<const std::atomic<bool>> server_stopped;
};

// Embeddings over "{base_url}/v1/embeddings" with the bearer key.
class ServerEmbeddingClient final : public EmbeddingClient {
 public:
  ServerEmbeddingClient(
      std::uint16_t port, std::string api_key, EmbeddingProfile profile,
      std::shared_ptr<platform::HttpTransport> transport = platform::curl_transport(),
      ClientOptions options = {});

  const EmbeddingProfile& profile() const override { return profile_; }
  // Batches of at most 16 texts, one request each, in order; no request for no texts.
  std::expected<std::vector<Vector>, RuntimeError> embed_documents(
      const std::vector<std::string>& texts) const override;
  // The question inside "Instruct: {instruction}\nQuery: {question}", unchanged.
  std::expected<Vector, RuntimeError> embed_query(std::string_view question) const override;
  // One request for one batch: the vectors ordered by "index".
  std::expected<std::vector<Vector>, RuntimeError> post_embeddings(
      const std::vector<std::string>& batch) const;

  const std::string& base_url() const { return base_url_; }

 private:
  std::string base_url_;
  std::string api_key_;
  EmbeddingProfile profile_;
  std::shared_ptr<platform::HttpTransport> transport_;
  ClientOptions options_;
};

// Streamed chat completions over "{base_url}/v1/chat/completions" with the bearer key.
// A status 200 whose body holds no "data:" line is Protocol, not an empty answer.
class ServerChatClient final : public ChatClient {
 public:
  ServerChatClient(std::uint16_t port, std::string api_key,
                   std::shared_ptr<platform::HttpTransport> transport = platform::curl_transport(),
                   ClientOptions options = {});

  std::expected<ChatReply, RuntimeError> chat_stream(const std::vector<ChatMessage>& messages,
                                                     const SamplingParams& params,
                                                     const TokenCallback& on_token) const override;
  std::expected<ChatReply, RuntimeError> chat_stream_until(
      const std::vector<ChatMessage>& messages, const SamplingParams& params,
      const TokenCallback& on_token, const StopCondition& stop) const override;
  // One user message with the prompt and the image; temperature 0.2, top_p 0.95,
  // top_k 64, 500 tokens. The reply trimmed; empty is no error.
  std::expected<std::string, RuntimeError> describe_image(ByteSpan bytes,
                                                          std::string_view media_type,
                                                          std::string_view prompt) const override;

  const std::string& base_url() const { return base_url_; }

 private:
  std::expected<ChatReply, RuntimeError> stream(const std::string& body,
                                                const TokenCallback& on_token,
                                                const StopCondition& stop, bool keep_usage) const;

  std::string base_url_;
  std::string api_key_;
  std::shared_ptr<platform::HttpTransport> transport_;
  ClientOptions options_;
};

ChatMessage chat_message_user(std::string content);
ChatMessage chat_message_system(std::string_view content);

}  // namespace tavro
