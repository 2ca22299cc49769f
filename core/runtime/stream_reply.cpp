/*
 * Reads a streamed chat reply one server-sent-events line at a time. StreamReader::feed passes
 * each body piece to LineSplitter, which calls on_line for every complete line. on_line checks the
 * line's UTF-8, parses it with parse_stream_line, appends tokens to reply_, records usage counts,
 * and sets finished_ or failure_. Callers feed pieces until feed returns false, and call
 * end_of_body only when the body ended on its own.
 */
#include "core/runtime/stream_reply.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/runtime/model_http.hpp"
#include "core/unicode.hpp"

namespace tavro {
namespace {

using json = nlohmann::json;

constexpr std::string_view DATA_PREFIX = "data:";

// A server that fails once its stream has begun (a generation error, a full context)
// sends the error object it would have sent as an error body, as one more data line,
// and ends the stream without "[DONE]". It is read as that error body would be: the
// status is the object's code, the text the line as sent.
RuntimeError stream_error(const json& error, std::string_view line) {
  // The status stays 500 unless "code" is an integer from 100 to 599 other than 200. So
  // {"code":400} gives 400, and {"code":200} or a missing code gives 500.
  long status = 500;
  if (error.is_object()) {
    const auto code = error.find("code");
    if (code != error.end() && code->is_number_integer()) {
      const auto value = code->get<std::int64_t>();
      if (value >= 100 && value <= 599 && value != 200) status = static_cast<long>(value);
    }
  }
  return http_status_error(status, line);
}

}  // namespace

std::expected<StreamEvent, RuntimeError> parse_stream_line(std::string_view line) {
  if (!line.starts_with(DATA_PREFIX)) return StreamEvent{};
  // Whitespace is trimmed, so "data: [DONE]" and "data:[DONE]" both end the stream.
  const auto rest = trim_white_space(line.substr(DATA_PREFIX.size()));
  if (rest == "[DONE]") return StreamEvent{StreamEvent::Kind::Done, {}, 0, 0};
  json value;
  try {
    value = json::parse(rest);
  } catch (const json::exception& e) {
    return std::unexpected(RuntimeError::Protocol{fmt::format("ogiltig SSE-data: {}", e.what())});
  }
  // JSON that is not an object, such as a bare number, is a Skip.
  if (value.is_object()) {
    // An "error" member takes precedence over any choices or usage in the same object.
    if (const auto error = value.find("error"); error != value.end()) {
      return std::unexpected(stream_error(*error, rest));
    }
    const auto choices = value.find("choices");
    // Only the first choice is read, and an empty content string is not a token; such a chunk can
    // still be read as Usage below.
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
        // Negative or non-integer counts become 0.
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

RuntimeError LineSplitter::line_too_long() {
  return RuntimeError::Protocol{
      fmt::format("en rad i strömmen är längre än {} byte", MAX_STREAM_LINE)};
}

bool StreamReader::feed(std::string_view piece) {
  // The splitter's own error (a line that is too long) becomes failure_; otherwise on_line's
  // verdict passes through.
  auto more = splitter_.feed(piece, [&](std::string_view line) { return on_line(line); });
  if (!more) {
    failure_ = std::move(more.error());
    return false;
  }
  return *more;
}

void StreamReader::end_of_body() {
  // The last unterminated line is read as usual; a failure it causes wins over the no-data check.
  splitter_.finish([&](std::string_view line) { return on_line(line); });
  // A 200 without a single data line is no answer at all, not an empty one.
  if (!failure_ && !saw_data_) {
    failure_ = RuntimeError::Protocol{"svaret innehöll ingen data:-rad"};
  }
}

bool StreamReader::on_line(std::string_view line) {
  if (!is_valid_utf8(line)) {
    // The UTF-8 check runs before parsing, so bad bytes are an Http failure rather than a Protocol
    // one.
    failure_ = RuntimeError::Http{"svaret innehöll ogiltig UTF-8"};
    return false;
  }
  // This is set for any "data:" line, even one that parses to Skip.
  if (line.starts_with(DATA_PREFIX)) saw_data_ = true;
  auto event = parse_stream_line(line);
  if (!event) {
    failure_ = std::move(event.error());
    return false;
  }
  switch (event->kind) {
    case StreamEvent::Kind::Skip: return true;
    // Returning false stops the splitter, so any lines after "[DONE]" in the same piece are never
    // read.
    case StreamEvent::Kind::Done: finished_ = true; return false;
    case StreamEvent::Kind::Usage:
      if (keep_usage_) {
        reply_.prompt_tokens = event->prompt_tokens;
        reply_.completion_tokens = event->completion_tokens;
      }
      return true;
    case StreamEvent::Kind::Token:
      // The token is appended before the callback sees it, so the token that stops the reply is
      // still in the text.
      reply_.text += event->token;
      if (on_token_ && on_token_(event->token)) {
        finished_ = true;
        return false;
      }
      return true;
  }
  return true;
}

}  // namespace tavro
