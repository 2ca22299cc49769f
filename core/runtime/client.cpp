// The model-server clients. Sections: text helpers; request bodies; the embeddings
// reply (read with a SAX handler: a DOM of 16 × 1024 numbers costs as much as storing
// the chunks); the stream reader; the two clients; the retrying facade.
#include "core/runtime/client.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/runtime/engine.hpp"
#include "core/runtime/server.hpp"

namespace tavro {
namespace {

using json = nlohmann::json;

constexpr std::size_t ERROR_BODY_CHARS = 300;
constexpr std::size_t ERROR_BODY_LIMIT = 64 * 1024;

// ---- text helpers --------------------------------------------------------------------

// The length of the UTF-8 sequence at `i` and its code point; `text` is valid UTF-8.
std::uint32_t decode_at(std::string_view text, std::size_t i, std::size_t& len) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) {
    len = 1;
    return c;
  }
  len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
  std::uint32_t cp = c & (0x7f >> len);
  for (std::size_t k = 1; k < len && i + k < text.size(); ++k) {
    cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
  }
  return cp;
}

// The Unicode White_Space property.
bool is_unicode_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f ||
         cp == 0x205f || cp == 0x3000;
}

std::string_view trim_unicode(std::string_view text) {
  // Leading.
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t len = 1;
    if (!is_unicode_space(decode_at(text, start, len))) break;
    start += len;
  }
  text.remove_prefix(start);
  // Trailing: step back to the start of each last character.
  while (!text.empty()) {
    std::size_t begin = text.size() - 1;
    while (begin > 0 && (static_cast<unsigned char>(text[begin]) & 0xc0) == 0x80) --begin;
    std::size_t len = 1;
    if (!is_unicode_space(decode_at(text, begin, len))) break;
    text.remove_suffix(text.size() - begin);
  }
  return text;
}

// The first `count` characters of valid UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t seen = 0; i < text.size() && seen < count; ++seen) {
    std::size_t len = 1;
    decode_at(text, i, len);
    i += len;
  }
  return text.substr(0, std::min(i, text.size()));
}

std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A float widened to double; null when not finite.
json widened(float value) {
  if (!std::isfinite(value)) return nullptr;
  return static_cast<double>(value);
}

std::string base64(ByteSpan bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

json messages_value(const std::vector<ChatMessage>& messages) {
  json array = json::array();
  for (const auto& message : messages) {
    json item = json::object();
    if (message.images.empty()) {
      item["content"] = message.content;
    } else {
      json parts = json::array();
      parts.push_back({{"text", message.content}, {"type", "text"}});
      for (const auto& image : message.images) {
        parts.push_back(
            {{"image_url", {{"url", fmt::format("data:{};base64,{}", image.mime, base64(image.bytes))}}},
             {"type", "image_url"}});
      }
      item["content"] = std::move(parts);
    }
    item["role"] = message.role;
    array.push_back(std::move(item));
  }
  return array;
}

// ---- the embeddings reply ------------------------------------------------------------

// Reads {"data":[{"index":n,"embedding":[…]},…]} without building a DOM. Members it
// does not know are skipped at any depth.
class EmbeddingsReader final : public nlohmann::json_sax<json> {
 public:
  struct Item {
    std::uint64_t index = 0;
    Vector embedding;
  };
  std::vector<Item> items;
  std::string error;

  bool null() override { return scalar("null"); }
  bool boolean(bool) override { return scalar("a boolean"); }
  bool number_integer(number_integer_t value) override {
    if (top() == Frame::Embedding) return push_number(static_cast<double>(value));
    if (top() == Frame::Item && key_ == "index") {
      if (value < 0) return fail("invalid value: negative integer for `index`");
      current().index = static_cast<std::uint64_t>(value);
      has_index_ = true;
      return true;
    }
    return scalar("an integer");
  }
  bool number_unsigned(number_unsigned_t value) override {
    if (top() == Frame::Embedding) return push_number(static_cast<double>(value));
    if (top() == Frame::Item && key_ == "index") {
      current().index = value;
      has_index_ = true;
      return true;
    }
    return scalar("an integer");
  }
  bool number_float(number_float_t value, const string_t&) override {
    if (top() == Frame::Embedding) return push_number(value);
    return scalar("a floating point number");
  }
  bool string(string_t&) override { return scalar("a string"); }
  bool binary(binary_t&) override { return scalar("binary data"); }

  bool start_object(std::size_t) override {
    switch (top()) {
      case Frame::None: return enter(Frame::Root);
      case Frame::Data:
        items.emplace_back();
        has_index_ = has_embedding_ = false;
        return enter(Frame::Item);
      default: return container("a map");
    }
  }
  bool key(string_t& name) override {
    key_ = name;
    return true;
  }
  bool end_object() override {
    const Frame frame = top();
    stack_.pop_back();
    if (frame == Frame::Item) {
      if (!has_index_) return fail("missing field `index`");
      if (!has_embedding_) return fail("missing field `embedding`");
    }
    if (frame == Frame::Root && !has_data_) return fail("missing field `data`");
    return true;
  }
  bool start_array(std::size_t) override {
    if (top() == Frame::Root && key_ == "data") {
      has_data_ = true;
      return enter(Frame::Data);
    }
    if (top() == Frame::Item && key_ == "embedding") {
      has_embedding_ = true;
      current().embedding.reserve(1024);
      return enter(Frame::Embedding);
    }
    return container("a sequence");
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    if (error.empty()) error = ex.what();
    return false;
  }

 private:
  enum class Frame { None, Root, Data, Item, Embedding, Other };

  Frame top() const { return stack_.empty() ? Frame::None : stack_.back(); }
  Item& current() { return items.back(); }
  bool enter(Frame frame) {
    stack_.push_back(frame);
    return true;
  }
  bool fail(std::string message) {
    error = std::move(message);
    return false;
  }
  bool push_number(double value) {
    current().embedding.push_back(static_cast<float>(value));
    return true;
  }
  // A value that is not a container where only `expected` may stand is a type error.
  bool scalar(const char* what) {
    switch (top()) {
      case Frame::None: return fail(fmt::format("invalid type: {}, expected struct Resp", what));
      case Frame::Root:
        if (key_ == "data") return fail(fmt::format("invalid type: {}, expected a sequence", what));
        return true;
      case Frame::Data: return fail(fmt::format("invalid type: {}, expected struct Item", what));
      case Frame::Item:
        if (key_ == "index") return fail(fmt::format("invalid type: {}, expected u64", what));
        if (key_ == "embedding") {
          return fail(fmt::format("invalid type: {}, expected a sequence", what));
        }
        return true;
      case Frame::Embedding: return fail(fmt::format("invalid type: {}, expected f32", what));
      case Frame::Other: return true;
    }
    return true;
  }
  bool container(const char* what) {
    const Frame frame = top();
    if (frame == Frame::None || frame == Frame::Embedding || frame == Frame::Data ||
        (frame == Frame::Root && key_ == "data") ||
        (frame == Frame::Item && (key_ == "index" || key_ == "embedding"))) {
      return scalar(what);
    }
    return enter(Frame::Other);
  }

  std::vector<Frame> stack_;
  std::string key_;
  bool has_data_ = false;
  bool has_index_ = false;
  bool has_embedding_ = false;
};

// ---- the stream reader ---------------------------------------------------------------

// Splits the streamed body into lines (ended by "\n", a "\r" before it dropped) and
// hands each complete line on.
class LineSplitter {
 public:
  // Calls `on_line` for each complete line in `piece`; stops when it returns false.
  template <class F>
  bool feed(std::string_view piece, F&& on_line) {
    buffer_.append(piece);
    std::size_t start = 0;
    for (;;) {
      const auto nl = buffer_.find('\n', start);
      if (nl == std::string::npos) break;
      std::string_view line(buffer_.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      start = nl + 1;
      if (!on_line(line)) {
        buffer_.erase(0, start);
        return false;
      }
    }
    buffer_.erase(0, start);
    return true;
  }
  // The last line when the body did not end with a line break.
  template <class F>
  bool finish(F&& on_line) {
    if (buffer_.empty()) return true;
    std::string_view line(buffer_);
    if (line.back() == '\r') line.remove_suffix(1);
    return on_line(line);
  }

 private:
  std::string buffer_;
};

platform::HttpRequest model_request(const std::string& url, const std::string& api_key,
                                    std::string body) {
  platform::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Authorization", "Bearer " + api_key},
                     {"Content-Type", "application/json"}};
  request.body = std::move(body);
  request.connect_timeout = MODEL_CONNECT_TIMEOUT;
  request.no_proxy = true;
  return request;
}

// One streamed chat request: pieces to `on_token` (may be empty), usage kept when
// `keep_usage`.
std::expected<ChatReply, RuntimeError> stream_chat(platform::HttpTransport& transport,
                                                   const platform::HttpRequest& request,
                                                   const TokenCallback& on_token,
                                                   const StopCondition& stop, bool keep_usage) {
  ChatReply reply;
  LineSplitter splitter;
  std::optional<RuntimeError> failure;
  bool finished = false;
  std::string error_body;

  auto on_line = [&](std::string_view line) {
    if (!is_valid_utf8(line)) {
      failure = RuntimeError::Http{"stream did not contain valid UTF-8"};
      return false;
    }
    auto event = parse_stream_line(line);
    if (!event) {
      failure = std::move(event.error());
      return false;
    }
    switch (event->kind) {
      case StreamEvent::Kind::Skip: return true;
      case StreamEvent::Kind::Done: finished = true; return false;
      case StreamEvent::Kind::Usage:
        if (keep_usage) {
          reply.prompt_tokens = event->prompt_tokens;
          reply.completion_tokens = event->completion_tokens;
        }
        return true;
      case StreamEvent::Kind::Token:
        reply.text += event->token;
        if (on_token && on_token(event->token)) {
          finished = true;
          return false;
        }
        return true;
    }
    return true;
  };

  auto outcome = transport.send(
      request,
      [&](long status, std::string_view piece) {
        if (status != 200) {
          const auto room = ERROR_BODY_LIMIT - error_body.size();
          error_body.append(piece.substr(0, room));
          return error_body.size() < ERROR_BODY_LIMIT;
        }
        return splitter.feed(piece, on_line);
      },
      stop);
  if (failure) return std::unexpected(std::move(*failure));
  if (finished) return reply;
  if (!outcome) return std::unexpected(RuntimeError::Http{outcome.error().message});
  if (outcome->status != 200) {
    // A non-200 body cut at our limit is still a status error, read as far as it came.
    if (auto ok = check_http_status(outcome->status, error_body); !ok) {
      return std::unexpected(ok.error());
    }
  }
  if (outcome->stopped) return reply;  // the caller's stop condition
  // The end of the body: a last line without its line break still counts.
  splitter.finish(on_line);
  if (failure) return std::unexpected(std::move(*failure));
  return reply;
}

}  // namespace

// ---- records and bodies ----------------------------------------------------------------

const EmbeddingProfile& default_embedding_profile() {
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

std::string embeddings_request_body(const std::vector<std::string>& texts) {
  json body = json::object();
  body["input"] = texts;
  body["model"] = "embedding";
  return dump(body);
}

std::string chat_messages_json(const std::vector<ChatMessage>& messages) {
  return dump(messages_value(messages));
}

std::string chat_request_body(const std::vector<ChatMessage>& messages,
                              const SamplingParams& params) {
  // nlohmann's default object keeps its members sorted by byte order, which is the
  // order the protocol asks for.
  json body = json::object();
  body["max_tokens"] = params.max_tokens;
  body["messages"] = messages_value(messages);
  body["stream"] = true;
  body["stream_options"] = {{"include_usage", true}};
  body["temperature"] = widened(params.temperature);
  body["top_k"] = params.top_k;
  body["top_p"] = widened(params.top_p);
  return dump(body);
}

std::expected<StreamEvent, RuntimeError> parse_stream_line(std::string_view line) {
  constexpr std::string_view PREFIX = "data:";
  if (!line.starts_with(PREFIX)) return StreamEvent{};
  const auto rest = trim_unicode(line.substr(PREFIX.size()));
  if (rest == "[DONE]") return StreamEvent{StreamEvent::Kind::Done, {}, 0, 0};
  json value;
  try {
    value = json::parse(rest);
  } catch (const json::exception& e) {
    return std::unexpected(RuntimeError::Protocol{fmt::format("ogiltig SSE-data: {}", e.what())});
  }
  if (value.is_object()) {
    const auto choices = value.find("choices");
    if (choices != value.end() && choices->is_array() && !choices->empty()) {
      const auto& first = (*choices)[0];
      if (first.is_object()) {
        const auto delta = first.find("delta");
        if (delta != first.end() && delta->is_object()) {
          const auto content = delta->find("content");
          if (content != delta->end() && content->is_string() &&
              !content->get_ref<const std::string&>().empty()) {
            return StreamEvent{StreamEvent::Kind::Token, content->get<std::string>(), 0, 0};
          }
        }
      }
    }
    const auto usage = value.find("usage");
    if (usage != value.end() && usage->is_object()) {
      auto count = [&](const char* name) -> std::uint32_t {
        const auto member = usage->find(name);
        if (member == usage->end()) return 0;
        if (member->is_number_unsigned()) {
          return static_cast<std::uint32_t>(member->get<std::uint64_t>());
        }
        if (member->is_number_integer() && member->get<std::int64_t>() >= 0) {
          return static_cast<std::uint32_t>(member->get<std::int64_t>());
        }
        return 0;
      };
      return StreamEvent{StreamEvent::Kind::Usage, {}, count("prompt_tokens"),
                         count("completion_tokens")};
    }
  }
  return StreamEvent{};
}

std::expected<void, RuntimeError> check_http_status(long status, std::string_view body) {
  if (status == 200) return {};
  const std::string_view text = is_valid_utf8(body) ? body : std::string_view();
  return std::unexpected(RuntimeError::Http{
      fmt::format("HTTP {}: {}", status, first_chars(text, ERROR_BODY_CHARS))});
}

std::expected<std::vector<Vector>, RuntimeError> parse_embeddings_reply(std::string_view body,
                                                                        std::size_t expected_count) {
  EmbeddingsReader reader;
  bool ok = false;
  try {
    ok = json::sax_parse(body, &reader);
  } catch (const json::exception& e) {
    if (reader.error.empty()) reader.error = e.what();
  }
  if (!ok) {
    return std::unexpected(
        RuntimeError::Protocol{reader.error.empty() ? "invalid JSON" : reader.error});
  }
  if (reader.items.size() != expected_count) {
    return std::unexpected(RuntimeError::Protocol{
        fmt::format("väntade {} vektorer, fick {}", expected_count, reader.items.size())});
  }
  std::stable_sort(reader.items.begin(), reader.items.end(),
                   [](const auto& a, const auto& b) { return a.index < b.index; });
  std::vector<Vector> vectors;
  vectors.reserve(reader.items.size());
  for (auto& item : reader.items) vectors.push_back(std::move(item.embedding));
  return vectors;
}

// ---- the embedding client --------------------------------------------------------------

ServerEmbeddingClient::ServerEmbeddingClient(std::uint16_t port, std::string api_key,
                                             EmbeddingProfile profile,
                                             std::shared_ptr<platform::HttpTransport> transport)
    : base_url_(fmt::format("http://127.0.0.1:{}", port)),
      api_key_(std::move(api_key)),
      profile_(std::move(profile)),
      transport_(std::move(transport)) {}

std::expected<std::vector<Vector>, RuntimeError> ServerEmbeddingClient::post_embeddings(
    const std::vector<std::string>& batch) const {
  const auto request =
      model_request(base_url_ + "/v1/embeddings", api_key_, embeddings_request_body(batch));
  std::string body;
  bool too_big = false;
  auto outcome = transport_->send(
      request,
      [&](long status, std::string_view piece) {
        const std::size_t limit = status == 200 ? EMBEDDING_REPLY_LIMIT : ERROR_BODY_LIMIT;
        if (body.size() + piece.size() > limit) {
          body.append(piece.substr(0, limit - body.size()));
          too_big = status == 200;
          return false;
        }
        body.append(piece);
        return true;
      },
      {});
  if (!outcome) return std::unexpected(RuntimeError::Http{outcome.error().message});
  if (auto ok = check_http_status(outcome->status, body); !ok) return std::unexpected(ok.error());
  if (too_big) {
    return std::unexpected(RuntimeError::Protocol{
        fmt::format("svaret är större än {} byte", EMBEDDING_REPLY_LIMIT)});
  }
  return parse_embeddings_reply(body, batch.size());
}

std::expected<std::vector<Vector>, RuntimeError> ServerEmbeddingClient::embed_documents(
    const std::vector<std::string>& texts) const {
  std::vector<Vector> vectors;
  vectors.reserve(texts.size());
  for (std::size_t start = 0; start < texts.size(); start += EMBEDDING_BATCH_SIZE) {
    const auto end = std::min(texts.size(), start + EMBEDDING_BATCH_SIZE);
    std::vector<std::string> batch(texts.begin() + static_cast<std::ptrdiff_t>(start),
                                   texts.begin() + static_cast<std::ptrdiff_t>(end));
    auto part = post_embeddings(batch);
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
                                   std::shared_ptr<platform::HttpTransport> transport)
    : base_url_(fmt::format("http://127.0.0.1:{}", port)),
      api_key_(std::move(api_key)),
      transport_(std::move(transport)) {}

std::expected<ChatReply, RuntimeError> ServerChatClient::chat_stream(
    const std::vector<ChatMessage>& messages, const SamplingParams& params,
    const TokenCallback& on_token) const {
  return chat_stream_until(messages, params, on_token, {});
}

std::expected<ChatReply, RuntimeError> ServerChatClient::chat_stream_until(
    const std::vector<ChatMessage>& messages, const SamplingParams& params,
    const TokenCallback& on_token, const StopCondition& stop) const {
  const auto request = model_request(base_url_ + "/v1/chat/completions", api_key_,
                                     chat_request_body(messages, params));
  return stream_chat(*transport_, request, on_token, stop, true);
}

std::expected<std::string, RuntimeError> ServerChatClient::describe_image(
    ByteSpan bytes, std::string_view media_type, std::string_view prompt) const {
  ChatMessage message{"user", std::string(prompt),
                      {ImageData{Bytes(bytes.begin(), bytes.end()), std::string(media_type)}}};
  const SamplingParams params{0.2f, 0.95f, 64, 500};
  const auto request = model_request(base_url_ + "/v1/chat/completions", api_key_,
                                     chat_request_body({message}, params));
  auto reply = stream_chat(*transport_, request, {}, {}, false);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return std::string(trim_unicode(reply->text));
}

// ---- the retrying facade ---------------------------------------------------------------

std::expected<std::vector<Vector>, RuntimeError> embed_documents_retrying(
    Engine& engine, const EmbeddingClient& client, const std::vector<std::string>& texts) {
  auto first = client.embed_documents(texts);
  if (first || !std::holds_alternative<RuntimeError::Http>(first.error().value)) return first;
  auto fresh = engine.embedding_client();
  if (!fresh) return std::unexpected(RuntimeError::Unavailable{fresh.error().text()});
  return (*fresh)->embed_documents(texts);
}

std::expected<Vector, RuntimeError> embed_query_retrying(Engine& engine,
                                                         const EmbeddingClient& client,
                                                         std::string_view question) {
  auto first = client.embed_query(question);
  if (first || !std::holds_alternative<RuntimeError::Http>(first.error().value)) return first;
  auto fresh = engine.embedding_client();
  if (!fresh) return std::unexpected(RuntimeError::Unavailable{fresh.error().text()});
  return (*fresh)->embed_query(question);
}

}  // namespace tavro
