// Web pages: a small tolerant tag scanner of our own, not a browser-grade parser.
//
// The bytes are decoded (byte order mark, a charset named near the top, else UTF-8, else
// windows-1252), the title comes from the title element, and one left-to-right walk turns
// headings, paragraphs, list items, preformatted text and tables into builder blocks,
// skipping scripts, styles, embedded objects, the head and hidden elements. No document
// tree is built. The e-mail reader walks HTML bodies with the same `html_to_blocks`.
//
// Thread-safe: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "core/extract/document.hpp"

namespace tavro {

// Larger pages are refused with "HTML-filen är för stor".
inline constexpr std::size_t MAX_HTML_BYTES = 33'554'432;

// The page: the title element's text (when not blank) as title, else the first heading,
// else `fallback_title`. Fails only for a page over MAX_HTML_BYTES or an internal fault;
// malformed markup, unknown references and bad bytes are read as well as they can be.
[[nodiscard]] ExtractResult extract_html(ByteSpan bytes, std::string_view fallback_title);

// The text of HTML bytes whose encoding nothing outside them states: a UTF-8 or UTF-16
// byte order mark; else a charset label within the first 2048 bytes (one naming UTF-16
// reads as UTF-8: a label found in ASCII bytes cannot stand in a UTF-16 page); else
// UTF-8 when the bytes are valid UTF-8; else windows-1252. Malformed input becomes U+FFFD.
[[nodiscard]] std::string decode_html_bytes(std::string_view bytes);

// Markup cut short at a byte bound, without the tag the cut fell inside: from the last
// "<" on when no ">" follows it and it opens a tag (or ends the text). The walk would
// take such a piece for a tag running to the end, or a lone "<" for text.
[[nodiscard]] std::string_view without_cut_tag(std::string_view text);

// Walks decoded markup and pushes its blocks into `builder`, after whatever it already
// holds. Never sets the title; title elements give no blocks.
void html_to_blocks(std::string_view text, DocumentBuilder& builder);

// `text` with character references replaced: decimal and hexadecimal references to
// Unicode scalar values and a fixed table of names (nbsp as a plain space). A reference
// that is not recognised, or whose name runs past 11 bytes, stays as written.
[[nodiscard]] std::string decode_html_entities(std::string_view text);

}  // namespace tavro
