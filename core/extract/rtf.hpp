// Rich Text Format documents: one pass over the bytes with a stack of groups.
//
// The document's text is kept; destinations holding no reading text (font and colour
// tables, document information, pictures, headers and footers, list definitions, field
// instructions, ignorable destinations) are dropped. The style sheet is read for the
// names of paragraph styles, so paragraphs in styles named like headings ("heading 2",
// "Rubrik 1", "Title") become headings. Table cells and rows become table blocks, list
// paragraphs list items; Unicode escapes drop their fallback characters, hexadecimal
// escapes decode in the document's ANSI code page. `\binN` data is skipped unread.
//
// Fails only for input over MAX_RTF_BYTES, input that is not RTF, groups nested deeper
// than MAX_RTF_GROUPS, or an internal fault; everything else is tolerated: unbalanced
// braces end the scan or leave groups open, unknown control words are ignored.
//
// Thread-safe: a pure function.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/bytes.hpp"
#include "core/extract/document.hpp"

namespace tavro {

// Larger files are refused with "RTF-filen är för stor".
inline constexpr std::size_t MAX_RTF_BYTES = 67'108'864;
// Open groups at once, the top level outside the document's braces included; one more
// opening brace fails with "RTF-filen är för djupt nästlad".
inline constexpr std::size_t MAX_RTF_GROUPS = 200;

// The document; its title is the first heading, else `fallback_title`. No notes, no images.
[[nodiscard]] ExtractResult extract_rtf(ByteSpan bytes, std::string_view fallback_title);

}  // namespace tavro
