// The model-server clients. Sections: text helpers; request bodies; the embeddings
// reply (a one-pass scanner: a DOM of 16 × 1024 numbers costs as much as storing the
// chunks); the stream reader; the two clients; the retrying facade.
#include "core/runtime/client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/base64.hpp"
#include "core/runtime/engine.hpp"
#include "core/runtime/server.hpp"
#include "core/unicode.hpp"

namespace tavro {
namespace {

using json = nlohmann::json;

constexpr std::size_t ERROR_BODY_CHARS = 300;
constexpr std::size_t ERROR_BODY_LIMIT = 64 * 1024;

// ---- text helpers --------------------------------------------------------------------

// The first `count` characters of valid UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t seen = 0; pos < text.size() && seen < count; ++seen) {
    (void)next_code_point(text, pos);
  }
  return text.substr(0, pos);
}

// A body cut at a byte limit may end inside a character: the cut moves back to that
// character's start, so that what came whole still reads as text.
std::string_view without_cut_character(std::string_view text) {
  std::size_t tail = 0;  // continuation bytes at the end
  while (tail < 3 && tail < text.size() &&
         (static_cast<unsigned char>(text[text.size() - 1 - tail]) & 0xC0) == 0x80) {
    ++tail;
  }
  if (tail == text.size()) return text;
  const auto lead = static_cast<unsigned char>(text[text.size() - 1 - tail]);
  const std::size_t length = (lead & 0xE0) == 0xC0   ? 2
                             : (lead & 0xF0) == 0xE0 ? 3
                             : (lead & 0xF8) == 0xF0 ? 4
                                                     : 1;
  if (length > tail + 1) return text.substr(0, text.size() - 1 - tail);
  return text;
}

std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A float widened to double; null when not finite.
json widened(float value) {
  if (!std::isfinite(value)) return nullptr;
  return static_cast<double>(value);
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
            {{"image_url",
              {{"url", fmt::format("data:{};base64,{}", image.mime, encode_base64(image.bytes))}}},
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

// Reads {"data":[{"index":n,"embedding":[…]},…]} in one pass over the bytes: the numbers
// of the vectors go straight through std::from_chars into floats, which is several
// times faster than a JSON library's lexer and what keeps the client's share of an
// embedding batch small. It is a strict JSON reader: members it does not know are
// checked and skipped at any depth (nesting limited to 128), strings must be UTF-8
// with valid escapes, and nothing may follow the top-level object.
class EmbeddingsScanner {
 public:
  struct Item {
    std::uint64_t index = 0;
    Vector embedding;
  };

  explicit EmbeddingsScanner(std::string_view text) : text_(text) {}

  std::expected<std::vector<Item>, std::string> read() {
    std::vector<Item> items;
    bool has_data = false;
    skip_ws();
    if (!object([&](std::string_view key) {
          if (key != "data") return skip_value(0);
          has_data = true;
          items.clear();
          return data(items);
        })) {
      return std::unexpected(error_);
    }
    if (!has_data) return std::unexpected(std::string("missing field `data`"));
    skip_ws();
    if (pos_ != text_.size()) return std::unexpected(where("trailing characters"));
    return items;
  }

 private:
  static constexpr int MAX_DEPTH = 128;

  bool fail(std::string message) {
    if (error_.empty()) error_ = where(message);
    return false;
  }
  std::string where(std::string_view message) const {
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < pos_ && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    return fmt::format("{} at line {} column {}", message, line, column);
  }
  void skip_ws() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  bool expect(char c, const char* what) {
    skip_ws();
    if (at_end()) return fail("EOF while parsing " + std::string(what));
    if (peek() != c) return fail(fmt::format("expected `{}`", c));
    ++pos_;
    return true;
  }

  // An object whose members go to `member` (positioned after the colon).
  template <class F>
  bool object(F&& member) {
    skip_ws();
    if (at_end()) return fail("EOF while parsing a value");
    if (peek() != '{') return fail("invalid type: expected a map");
    ++pos_;
    skip_ws();
    if (!at_end() && peek() == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      skip_ws();
      std::string key;
      if (!string(&key)) return false;
      if (!expect(':', "an object")) return false;
      skip_ws();
      if (!member(std::string_view(key))) return false;
      skip_ws();
      if (at_end()) return fail("EOF while parsing an object");
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        return true;
      }
      return fail("expected `,` or `}`");
    }
  }

  // An array whose elements go to `element` (positioned at the element).
  template <class F>
  bool array(F&& element) {
    skip_ws();
    if (at_end()) return fail("EOF while parsing a value");
    if (peek() != '[') return fail("invalid type: expected a sequence");
    ++pos_;
    skip_ws();
    if (!at_end() && peek() == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      skip_ws();
      if (!element()) return false;
      skip_ws();
      if (at_end()) return fail("EOF while parsing a list");
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        return true;
      }
      return fail("expected `,` or `]`");
    }
  }

  bool data(std::vector<Item>& items) {
    return array([&] {
      Item item;
      bool has_index = false;
      bool has_embedding = false;
      if (!object([&](std::string_view key) {
            if (key == "index") {
              has_index = true;
              return index(item.index);
            }
            if (key == "embedding") {
              has_embedding = true;
              item.embedding.clear();
              item.embedding.reserve(1024);
              return array([&] {
                double value = 0;
                if (!number(&value)) return false;
                item.embedding.push_back(static_cast<float>(value));
                return true;
              });
            }
            return skip_value(2);
          })) {
        return false;
      }
      if (!has_index) return fail("missing field `index`");
      if (!has_embedding) return fail("missing field `embedding`");
      items.push_back(std::move(item));
      return true;
    });
  }

  // The span of a JSON number at pos_, checked against the grammar; pos_ moves past it.
  std::optional<std::string_view> number_span(bool* integral) {
    const std::size_t start = pos_;
    auto digits = [&] {
      const std::size_t from = pos_;
      while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
      return pos_ > from;
    };
    if (!at_end() && peek() == '-') ++pos_;
    if (at_end() || peek() < '0' || peek() > '9') return std::nullopt;
    if (peek() == '0') {
      ++pos_;
    } else {
      digits();
    }
    *integral = true;
    if (!at_end() && peek() == '.') {
      ++pos_;
      *integral = false;
      if (!digits()) return std::nullopt;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      *integral = false;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (!digits()) return std::nullopt;
    }
    return text_.substr(start, pos_ - start);
  }

  bool number(double* out) {
    if (at_end()) return fail("EOF while parsing a value");
    bool integral = false;
    const auto span = number_span(&integral);
    if (!span) return fail("invalid number");
    const auto [end, ec] = std::from_chars(span->data(), span->data() + span->size(), *out);
    if (ec != std::errc() || end != span->data() + span->size()) return fail("number out of range");
    return true;
  }

  bool index(std::uint64_t& out) {
    if (at_end()) return fail("EOF while parsing a value");
    bool integral = false;
    const std::size_t start = pos_;
    const auto span = number_span(&integral);
    if (!span) return fail("invalid type: expected u64");
    if (!integral || span->front() == '-') {
      pos_ = start;
      return fail("invalid value: expected u64");
    }
    const auto [end, ec] = std::from_chars(span->data(), span->data() + span->size(), out);
    if (ec != std::errc() || end != span->data() + span->size()) return fail("number out of range");
    return true;
  }

  // A string; its unescaped text goes to `out` when given.
  bool string(std::string* out) {
    if (at_end()) return fail("EOF while parsing a value");
    if (peek() != '"') return fail("expected a string");
    ++pos_;
    const std::size_t start = pos_;
    bool escaped = false;
    for (;;) {
      if (at_end()) return fail("EOF while parsing a string");
      const auto c = static_cast<unsigned char>(peek());
      if (c == '"') break;
      if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
      if (c == '\\') {
        escaped = true;
        ++pos_;
        if (at_end()) return fail("EOF while parsing a string");
        const char e = peek();
        if (e == 'u') {
          for (int k = 0; k < 4; ++k) {
            ++pos_;
            if (at_end() || std::isxdigit(static_cast<unsigned char>(peek())) == 0) {
              return fail("invalid escape");
            }
          }
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return fail("invalid escape");
        }
      }
      ++pos_;
    }
    const auto raw = text_.substr(start, pos_ - start);
    ++pos_;  // the closing quote
    if (!is_valid_utf8(raw)) return fail("invalid unicode code point");
    if (out != nullptr) {
      if (!escaped) {
        *out = raw;
      } else {
        // Member names with escapes are rare; the JSON library decodes them.
        try {
          *out = json::parse("\"" + std::string(raw) + "\"").get<std::string>();
        } catch (const json::exception& e) {
          return fail(e.what());
        }
      }
    }
    return true;
  }

  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return fail("expected value");
    pos_ += word.size();
    return true;
  }

  bool skip_value(int depth) {
    if (depth > MAX_DEPTH) return fail("recursion limit exceeded");
    skip_ws();
    if (at_end()) return fail("EOF while parsing a value");
    switch (peek()) {
      case '{': return object([&](std::string_view) { return skip_value(depth + 1); });
      case '[': return array([&] { return skip_value(depth + 1); });
      case '"': return string(nullptr);
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: {
        double ignored = 0;
        return number(&ignored);
      }
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string error_;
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

// A transfer that broke. Once an error status had arrived, the status is what counts,
// with its body unreadable and so empty.
RuntimeError transfer_error(long status_seen, const platform::HttpError& error) {
  if (status_seen != 0) {
    if (auto ok = check_http_status(status_seen, {}); !ok) return std::move(ok.error());
  }
  return RuntimeError::Http{error.message};
}

platform::HttpRequest model_request(const std::string& url, const std::string& api_key,
                                    std::string body) {
  platform::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Authorization", "Bearer " + api_key}, {"Content-Type", "application/json"}};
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
  bool error_body_cut = false;
  long status_seen = 0;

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
        status_seen = status;
        if (status != 200) {
          const auto room = ERROR_BODY_LIMIT - error_body.size();
          error_body.append(piece.substr(0, room));
          error_body_cut = piece.size() >= room;
          return !error_body_cut;
        }
        return splitter.feed(piece, on_line);
      },
      stop);
  if (failure) return std::unexpected(std::move(*failure));
  if (finished) return reply;
  if (!outcome) return std::unexpected(transfer_error(status_seen, outcome.error()));
  if (outcome->status != 200) {
    // A non-200 body cut at our limit is still a status error, read as far as it came.
    const std::string_view body =
        error_body_cut ? without_cut_character(error_body) : std::string_view(error_body);
    if (auto ok = check_http_status(outcome->status, body); !ok) {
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
  const auto rest = trim_white_space(line.substr(PREFIX.size()));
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
      return StreamEvent{
          StreamEvent::Kind::Usage, {}, count("prompt_tokens"), count("completion_tokens")};
    }
  }
  return StreamEvent{};
}

std::expected<void, RuntimeError> check_http_status(long status, std::string_view body) {
  if (status == 200) return {};
  const std::string_view text = is_valid_utf8(body) ? body : std::string_view();
  return std::unexpected(
      RuntimeError::Http{fmt::format("HTTP {}: {}", status, first_chars(text, ERROR_BODY_CHARS))});
}

std::expected<std::vector<Vector>, RuntimeError> parse_embeddings_reply(
    std::string_view body, std::size_t expected_count) {
  auto items = EmbeddingsScanner(body).read();
  if (!items) return std::unexpected(RuntimeError::Protocol{std::move(items.error())});
  if (items->size() != expected_count) {
    return std::unexpected(RuntimeError::Protocol{
        fmt::format("väntade {} vektorer, fick {}", expected_count, items->size())});
  }
  std::stable_sort(items->begin(), items->end(),
                   [](const auto& a, const auto& b) { return a.index < b.index; });
  std::vector<Vector> vectors;
  vectors.reserve(items->size());
  for (auto& item : *items) vectors.push_back(std::move(item.embedding));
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
  bool cut = false;
  long status_seen = 0;
  auto outcome = transport_->send(request,
                                  [&](long status, std::string_view piece) {
                                    status_seen = status;
                                    const std::size_t limit =
                                        status == 200 ? EMBEDDING_REPLY_LIMIT : ERROR_BODY_LIMIT;
                                    if (body.size() + piece.size() > limit) {
                                      body.append(piece.substr(0, limit - body.size()));
                                      cut = true;
                                      return false;
                                    }
                                    body.append(piece);
                                    return true;
                                  },
                                  {});
  if (!outcome) return std::unexpected(transfer_error(status_seen, outcome.error()));
  if (auto ok = check_http_status(outcome->status,
                                  cut ? without_cut_character(body) : std::string_view(body));
      !ok) {
    return std::unexpected(ok.error());
  }
  if (cut) {  // status 200: a reply over the limit
    return std::unexpected(
        RuntimeError::Protocol{fmt::format("svaret är större än {} byte", EMBEDDING_REPLY_LIMIT)});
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
  ChatMessage message{"user",
                      std::string(prompt),
                      {ImageData{Bytes(bytes.begin(), bytes.end()), std::string(media_type)}}};
  const SamplingParams params{0.2f, 0.95f, 64, 500};
  const auto request = model_request(base_url_ + "/v1/chat/completions", api_key_,
                                     chat_request_body({message}, params));
  auto reply = stream_chat(*transport_, request, {}, {}, false);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return std::string(trim_white_space(reply->text));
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
