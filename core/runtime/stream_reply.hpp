// Reading a streamed chat reply (text/event-stream) line by line: the line splitter
// with its length cap, the meaning of one line, and the reader that gathers a whole
// reply (docs/formats/model-server.md).
//
// Threads: a splitter or reader belongs to the one call that reads its stream and is
// used on that call's thread; parse_stream_line is pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "core/runtime/client.hpp"

namespace tavro {

// The longest line of a stream. A real piece is a few hundred bytes; a line that grows
// past this is a broken or hostile server, not a reply.
inline constexpr std::size_t MAX_STREAM_LINE = 1024 * 1024;

// The meaning of one line of a streamed reply.
struct StreamEvent {
  enum class Kind { Skip, Done, Token, Usage };
  Kind kind = Kind::Skip;
  std::string token;                // Token
  std::uint32_t prompt_tokens = 0;  // Usage
  std::uint32_t completion_tokens = 0;
  bool operator==(const StreamEvent&) const = default;
};

// One line without its ending. Lines not beginning with "data:" are Skip; a "data:"
// line that is neither "[DONE]" nor JSON is Protocol "ogiltig SSE-data: {}"; a JSON
// object with an "error" member is the server's failure, Http "HTTP {code}: {line}".
[[nodiscard]] std::expected<StreamEvent, RuntimeError> parse_stream_line(std::string_view line);

// Splits a body into lines ended by "\n" (a "\r" before it dropped).
class LineSplitter {
 public:
  // Hands each complete line of `piece` to `on_line`, which returns false to stop
  // (then false here too). A line longer than MAX_STREAM_LINE bytes, complete or not,
  // is Protocol "en rad i strömmen är längre än {} byte".
  template <class F>
  [[nodiscard]] std::expected<bool, RuntimeError> feed(std::string_view piece, F&& on_line) {
    // The buffer holds no line break before this piece.
    std::size_t search = buffer_.size();
    buffer_.append(piece);
    std::size_t start = 0;
    for (;;) {
      const auto nl = buffer_.find('\n', search);
      if (nl == std::string::npos) break;
      if (nl - start > MAX_STREAM_LINE) return std::unexpected(line_too_long());
      std::string_view line(buffer_.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      start = search = nl + 1;
      if (!on_line(line)) {
        buffer_.erase(0, start);
        return false;
      }
    }
    buffer_.erase(0, start);
    if (buffer_.size() > MAX_STREAM_LINE) return std::unexpected(line_too_long());
    return true;
  }
  // The last line when the body did not end with a line break; nothing otherwise.
  template <class F>
  void finish(F&& on_line) {
    if (buffer_.empty()) return;
    std::string_view line(buffer_);
    if (line.back() == '\r') line.remove_suffix(1);
    on_line(line);
  }

 private:
  static RuntimeError line_too_long();

  std::string buffer_;
};

// Gathers one streamed chat reply from the pieces of its body (status 200).
class StreamReader {
 public:
  // Pieces go to `on_token` (may be empty), which answers true to stop; usage reports
  // are kept only when `keep_usage`.
  StreamReader(const TokenCallback& on_token, bool keep_usage)
      : on_token_(on_token), keep_usage_(keep_usage) {}

  // Reads the lines of `piece`; false once reading should end: the end marker came,
  // the callback stopped it, or it failed.
  bool feed(std::string_view piece);
  // The body ended by itself: its last line without a break counts, and a body that
  // held no "data:" line at all is Protocol "svaret innehöll ingen data:-rad".
  void end_of_body();

  bool finished() const { return finished_; }
  const std::optional<RuntimeError>& failure() const { return failure_; }
  ChatReply& reply() { return reply_; }

 private:
  bool on_line(std::string_view line);

  const TokenCallback& on_token_;
  const bool keep_usage_;
  LineSplitter splitter_;
  ChatReply reply_;
  std::optional<RuntimeError> failure_;
  bool finished_ = false;
  bool saw_data_ = false;
};

}  // namespace tavro
