/*
 * Turns a text file's bytes into UTF-8 with LF line ends, then into paragraph blocks.
 * decode_text_file chooses the decoding by byte-order mark: a UTF-8 mark is dropped and the rest
 * validated, while a UTF-16 mark sends the remaining bytes through decode_utf16; unify_line_ends
 * runs last either way. extract_plain_text walks the decoded lines with for_each_line and gathers
 * runs of non-blank lines into a DocumentBuilder.
 */
#include "core/extract/text.hpp"

#include <cstdint>

#include "core/unicode.hpp"

namespace tavro {
namespace {

std::expected<std::string, ExtractError> decode_utf16(ByteSpan bytes, bool little_endian) {
  if (bytes.size() % 2 != 0) return std::unexpected(ExtractError::UnknownEncoding{});
  auto unit = [&](std::size_t i) -> char16_t {
    const std::uint8_t a = bytes[i];
    const std::uint8_t b = bytes[i + 1];
    // In little-endian order the byte at i+1 is the high half; in big-endian order the byte at i
    // is.
    return static_cast<char16_t>(little_endian ? (b << 8) | a : (a << 8) | b);
  };
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    const char16_t first = unit(i);
    // A low surrogate with no high one before it is unpaired.
    if (first >= 0xDC00 && first <= 0xDFFF) {
      return std::unexpected(ExtractError::UnknownEncoding{});
    }
    if (first < 0xD800 || first > 0xDBFF) {
      append_utf8(out, first);
      continue;
    }
    // A high surrogate needs a following unit, so one in the last two bytes is unpaired.
    if (i + 2 >= bytes.size()) return std::unexpected(ExtractError::UnknownEncoding{});
    const char16_t second = unit(i + 2);
    if (second < 0xDC00 || second > 0xDFFF) {
      return std::unexpected(ExtractError::UnknownEncoding{});
    }
    // Example: D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600. The extra i
    // += 2 steps over the low unit already used.
    append_utf8(out, 0x10000 + ((static_cast<char32_t>(first) - 0xD800) << 10) + (second - 0xDC00));
    i += 2;
  }
  return out;
}

// CR LF and lone CR become LF.
std::string unify_line_ends(std::string text) {
  std::size_t cr = text.find('\r');
  if (cr == std::string::npos) return text;
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  while (cr != std::string::npos) {
    out.append(text, start, cr - start);
    out.push_back('\n');
    start = cr + 1;
    // An LF right after the CR is skipped, so CR LF yields one LF: "a\r\nb\rc" becomes "a\nb\nc".
    if (start < text.size() && text[start] == '\n') ++start;
    cr = text.find('\r', start);
  }
  out.append(text, start);
  return out;
}

}  // namespace

std::expected<std::string, ExtractError> decode_text_file(ByteSpan bytes) {
  std::string text;
  if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
    bytes = bytes.subspan(3);
  } else if (bytes.size() >= 2 &&
             ((bytes[0] == 0xFF && bytes[1] == 0xFE) || (bytes[0] == 0xFE && bytes[1] == 0xFF))) {
    auto decoded = decode_utf16(bytes.subspan(2), bytes[0] == 0xFF);
    if (!decoded) return decoded;
    return unify_line_ends(std::move(*decoded));
  }
  if (!is_valid_utf8(bytes)) return std::unexpected(ExtractError::UnknownEncoding{});
  text.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return unify_line_ends(std::move(text));
}

ExtractResult extract_plain_text(ByteSpan bytes, std::string_view fallback_title) {
  const auto text = decode_text_file(bytes);
  if (!text) return std::unexpected(text.error());

  DocumentBuilder builder;
  std::string paragraph;
  // Line numbers count from 1, because number is raised before each line is looked at.
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  // Past the builder's block limit, paragraphs share blocks that span all their lines.
  auto flush = [&] {
    if (paragraph.empty()) return;
    builder.push_block(BlockKind::Paragraph, std::move(paragraph), first, last, false);
    paragraph.clear();
  };

  std::uint32_t number = 0;
  // Once the builder is full, nothing more of the file would be kept.
  for_each_line(*text, [&](std::string_view line) {
    ++number;
    const std::string_view trimmed = trim_white_space(line);
    // The walk can stop only at a blank line, so a paragraph in progress is always finished before
    // the builder's fullness is checked.
    if (trimmed.empty()) {
      flush();
      return !builder.full();
    }
    if (paragraph.empty()) {
      first = number;
    } else {
      paragraph += ' ';
    }
    paragraph += trimmed;
    last = number;
    return true;
  });
  flush();
  return std::move(builder).finish_document(fallback_title, {});
}

}  // namespace tavro
