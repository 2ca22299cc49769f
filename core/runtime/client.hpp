// The two model-server clients as the rest of the core sees them: EmbeddingClient
// (vectors for passages and questions) and ChatClient (streamed chat completions and
// image descriptions), with the records they take and give.
//
// A client is immutable after construction and may be used from several threads at
// once; it stays usable until its server stops, after which its requests fail. The
// engine (core/runtime/engine.hpp) hands out shared references to them.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.hpp"
#include "core/errors.hpp"

namespace tavro {

// The identity of an embedding model; every stored vector belongs to one profile.
struct EmbeddingProfile {
  std::string model;
  std::string revision;
  std::string quantization;
  std::uint32_t dimensions = 0;
  bool normalized = false;
  std::string instruction;

  bool operator==(const EmbeddingProfile&) const = default;
};

// The label a profile is shown with: "{model} {quantization} {dimensions}d".
std::string profile_label(const EmbeddingProfile& profile);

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
  [[nodiscard]] virtual std::expected<std::string, RuntimeError> describe_image(
      ByteSpan bytes, std::string_view media_type, std::string_view prompt) const = 0;
};

}  // namespace tavro
