// Map: lines and headers; the kinds of block a content type opens; the scan that cuts.
#include "core/extract/detail/email_headers.hpp"

#include <gmime/gmime.h>

#include <cstring>
#include <functional>
#include <memory>
#include <unordered_map>

#include "core/unicode.hpp"

namespace tavro {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_lwsp(char c) { return is_blank(c) || c == '\r' || c == '\n'; }

// The index of the '\n' that ends the line starting at `pos`, or the end of `bytes`.
std::size_t line_end(std::string_view bytes, std::size_t pos) {
  const void* found = std::memchr(bytes.data() + pos, '\n', bytes.size() - pos);
  return found == nullptr ? bytes.size()
                          : static_cast<std::size_t>(static_cast<const char*>(found) - bytes.data());
}

// An empty line ends a header block, as GMime reads one: "\n" or "\r\n" alone.
bool is_empty_line(std::string_view bytes, std::size_t pos) {
  return bytes[pos] == '\n' ||
         (bytes[pos] == '\r' && pos + 1 < bytes.size() && bytes[pos + 1] == '\n');
}

std::string_view trim_lwsp_end(std::string_view text) {
  while (!text.empty() && is_lwsp(text.back())) text.remove_suffix(1);
  return text;
}

// Where a header that runs from `start` past `limit` ends when cut: after the last fold,
// blank or comma in the second half of what may stay, so no word, encoded word or
// address is split; else at `limit`, on a whole character. Trailing separators go too.
std::size_t cut_header(std::string_view bytes, std::size_t start, std::size_t limit) {
  std::size_t end = start + without_cut_character(bytes.substr(start, limit - start)).size();
  for (std::size_t i = limit; i > start + (limit - start) / 2; --i) {
    const char c = bytes[i - 1];
    if (c == '\n' || is_blank(c) || c == ',') {
      end = i - 1;
      break;
    }
  }
  while (end > start && (is_lwsp(bytes[end - 1]) || bytes[end - 1] == ',')) --end;
  return end;
}

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const {
    return std::hash<std::string_view>{}(text);
  }
};

// What the headers of one block say about the block after its empty line, and about the
// parts that follow a boundary it declares.
class BlockKinds {
 public:
  // A header of the current block; only Content-Type counts.
  void header(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view name = text.substr(0, colon);
    while (!name.empty() && is_blank(name.back())) name.remove_suffix(1);
    constexpr std::string_view CONTENT_TYPE = "Content-Type";
    if (name.size() != CONTENT_TYPE.size() ||
        g_ascii_strncasecmp(name.data(), CONTENT_TYPE.data(), name.size()) != 0) {
      return;
    }
    typed_ = true;
    const std::string value(text.substr(colon + 1));
    std::unique_ptr<GMimeContentType, ObjectUnref> type(
        g_mime_content_type_parse(nullptr, value.c_str()));
    if (!type) return;
    if (g_mime_content_type_is_type(type.get(), "message", "*")) content_is_message_ = true;
    if (g_mime_content_type_is_type(type.get(), "multipart", "*")) {
      if (const char* boundary = g_mime_content_type_get_parameter(type.get(), "boundary")) {
        // GMime takes a line for a boundary when the boundary is followed by blanks only,
        // so its own trailing blanks do not count either.
        boundaries_.try_emplace(std::string(trim_lwsp_end(boundary)),
                                g_mime_content_type_is_type(type.get(), "multipart", "digest"));
      }
    }
  }

  // The current block ended; true when a header block follows it at once (the content
  // of an attached message).
  bool end_block() {
    const bool message = content_is_message_ || (in_digest_ && !typed_);
    content_is_message_ = typed_ = in_digest_ = false;
    return message;
  }

  // True when the content line `line` (without its '\n') is a boundary that opens a part:
  // "--", a declared boundary, then blanks at most. The end boundary ("--" after it)
  // opens none.
  bool opens_part(std::string_view line) {
    if (!line.starts_with("--") || boundaries_.empty()) return false;
    const auto found = boundaries_.find(trim_lwsp_end(line.substr(2)));
    if (found == boundaries_.end()) return false;
    in_digest_ = found->second;
    return true;
  }

 private:
  // Each boundary declared so far, and whether its multipart is a digest (whose parts
  // without a type are messages). Boundaries are not forgotten when their multipart
  // ends: at worst a line is taken for one that GMime would not take, and headers that
  // are not there are looked for.
  std::unordered_map<std::string, bool, StringHash, std::equal_to<>> boundaries_;
  bool content_is_message_ = false;
  bool typed_ = false;
  bool in_digest_ = false;
};

}  // namespace

std::size_t next_dash_line(std::string_view bytes, std::size_t from) {
  const std::size_t n = bytes.size();
  std::size_t i = from;
  while (i < n) {
    const void* dash = std::memchr(bytes.data() + i, '-', n - i);
    if (dash == nullptr) break;
    i = static_cast<std::size_t>(static_cast<const char*>(dash) - bytes.data());
    if (i > 0 && bytes[i - 1] != '\n') {
      i = line_end(bytes, i) + 1;  // a dash inside a line: on to the next line
    } else if (i + 1 < n && bytes[i + 1] == '-') {
      return i;
    } else {
      ++i;
    }
  }
  return std::string_view::npos;
}

std::optional<std::string> bound_email_headers(std::string_view message) {
  // The content-type parser needs GMime's tables; initialising again only counts up.
  static const bool gmime_ready = (g_mime_init(), true);
  static_cast<void>(gmime_ready);
  const std::size_t n = message.size();
  std::string out;
  bool changed = false;
  std::size_t copied = 0;  // bytes of `message` that are in `out`, or would be
  const auto keep_until = [&](std::size_t end) {
    if (!changed) out.reserve(n);
    changed = true;
    out.append(message.substr(copied, end - copied));
  };

  BlockKinds kinds;
  std::size_t header_text = 0;
  bool in_block = true;  // the message's own headers come first
  std::size_t pos = 0;
  while (pos < n) {
    if (!in_block) {
      // Only a boundary opens a header block in content.
      const std::size_t line = next_dash_line(message, pos);
      if (line == std::string_view::npos) break;
      const std::size_t end = line_end(message, line);
      in_block = kinds.opens_part(message.substr(line, end - line));
      pos = end + 1;
      continue;
    }
    if (is_empty_line(message, pos)) {
      in_block = kinds.end_block();
      pos = line_end(message, pos) + 1;
      continue;
    }
    // One header: this line and its folds.
    const std::size_t start = pos;
    std::size_t end = line_end(message, pos);
    while (end + 1 < n && is_blank(message[end + 1])) end = line_end(message, end + 1);
    pos = end + 1;
    if (end > start && message[end - 1] == '\r') --end;
    const std::size_t kept =
        end - start > MAX_EMAIL_HEADER_BYTES
            ? cut_header(message, start, start + MAX_EMAIL_HEADER_BYTES)
            : end;
    if (header_text + (kept - start) > MAX_EMAIL_HEADER_TEXT) {
      keep_until(start);
      return out;
    }
    header_text += kept - start;
    kinds.header(message.substr(start, kept - start));
    if (kept != end) {
      // The line break after the header stays: the cut header still ends its line.
      keep_until(kept);
      copied = end;
    }
  }
  if (!changed) return std::nullopt;
  out.append(message.substr(copied));
  return out;
}

}  // namespace tavro
