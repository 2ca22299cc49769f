// Markdown files: a line-by-line reader of the structure that matters for citing, not a
// renderer. ATX headings build the heading path, pipe tables become labelled rows, list
// items and paragraphs are joined across their lines, and fenced code is kept verbatim.
// Inline markup stays as written; setext headings, rules and indented code are plain
// text. Every block carries its source lines (locator `paragraphs` false).
//
// Thread-safe: a pure function.
#pragma once

#include <string_view>

#include "core/bytes.hpp"
#include "core/extract/document.hpp"

namespace tavro {

// The document of a Markdown file, decoded as decode_text_file does (UnknownEncoding
// otherwise). The title is the first level-1 heading, else `fallback_title`. A fence that
// is never closed is not an error: its lines still become a Code block and the note
// "kodblock som börjar på rad N avslutas aldrig" is added.
[[nodiscard]] ExtractResult extract_markdown(ByteSpan bytes, std::string_view fallback_title);

}  // namespace tavro
