// Plain-text files, and the decoder they share with the Markdown reader.
//
// Only UTF-8 (with or without a byte-order mark) and UTF-16 with a byte-order mark are
// read; anything else fails as UnknownEncoding rather than being guessed at. Blocks keep
// the source line numbers (locator `paragraphs` false) so an answer can cite lines.
//
// Thread-safe: pure functions.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/bytes.hpp"
#include "core/errors.hpp"
#include "core/extract/document.hpp"

namespace tavro {

// The file's text with line feeds as the only line ends (CR LF and lone CR become LF).
// A UTF-8 BOM is dropped; FF FE and FE FF select strict UTF-16 LE and BE (an odd byte
// count or an unpaired surrogate fails); everything else must be strict UTF-8. Zero
// bytes in valid UTF-8 are kept as U+0000.
[[nodiscard]] std::expected<std::string, ExtractError> decode_text_file(ByteSpan bytes);

// Each piece of `text` split at every LF, in order, to `on_line`; the piece after a
// final LF is a line of its own, so a text of n line feeds has n + 1 lines. No list of
// the lines is made: a file of millions of empty lines costs nothing per line. An
// `on_line` that returns a bool ends the walk by returning false; so does this, then.
template <class OnLine>
bool for_each_line(std::string_view text, OnLine&& on_line) {
  auto call = [&](std::string_view line) {
    if constexpr (std::is_same_v<std::invoke_result_t<OnLine&, std::string_view>, bool>) {
      return on_line(line);
    } else {
      on_line(line);
      return true;
    }
  };
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) return call(text.substr(start));
    if (!call(text.substr(start, end - start))) return false;
    start = end + 1;
  }
}

// One Paragraph block per run of non-blank lines: its lines trimmed and joined with one
// space, spanning its first to its last line. The title is always the fallback title.
[[nodiscard]] ExtractResult extract_plain_text(ByteSpan bytes, std::string_view fallback_title);

}  // namespace tavro
