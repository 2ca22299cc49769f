/*
 * Serialises embedding and chat requests to compact JSON through nlohmann, with members in sorted
 * key order and invalid UTF-8 replaced instead of thrown on. messages_value is shared by the chat
 * body and the bare messages array.
 */
#include "core/runtime/request_bodies.hpp"

#include <fmt/format.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "core/base64.hpp"

namespace tavro {
namespace {

using json = nlohmann::json;

std::string dump(const json& value) {
  // Compact output; the replace handler turns invalid UTF-8 into U+FFFD instead of throwing.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A float widened to double; null when not finite.
json widened(float value) {
  // JSON has no NaN or infinity, so a non-finite value becomes null instead.
  if (!std::isfinite(value)) return nullptr;
  return static_cast<double>(value);
}

json messages_value(const std::vector<ChatMessage>& messages) {
  json array = json::array();
  for (const auto& message : messages) {
    json item = json::object();
    // A message without images keeps plain string content. With images, the text becomes the first
    // part, followed by one data-URL image part per image in their order.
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

}  // namespace

std::string embeddings_request_body(const std::vector<std::string>& texts) {
  json body = json::object();
  // The texts become the input array in their given order.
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
  // Members are added in name order, although the sorted object would order them regardless.
  body["max_tokens"] = params.max_tokens;
  body["messages"] = messages_value(messages);
  body["stream"] = true;
  body["stream_options"] = {{"include_usage", true}};
  body["temperature"] = widened(params.temperature);
  body["top_k"] = params.top_k;
  body["top_p"] = widened(params.top_p);
  return dump(body);
}

}  // namespace tavro
