// OpenDocument text and presentation files (odt, odp), both read from "content.xml":
// headings by outline level, paragraphs, list items and table rows; a presentation's
// pages also as "Bild {n}" sections with "Bild {n}: {title}" headings from their title
// frames, speaker notes as "Anteckning: {}" paragraphs, and the page number as every
// block's `page`. Footnotes, endnotes, comments and tracked changes are left out.
//
// Threads: a pure function; one call reads one file from memory on the caller's thread.
#pragma once

#include <string_view>

#include "core/extract/document.hpp"

namespace tavro {

inline constexpr std::uint64_t MAX_ODF_SPACES = 50;  // one `s` element adds at most this

// The document, or Unreadable: not a valid package ("filen är inte ett giltigt
// OpenDocument-dokument (skadad eller lösenordsskyddad)"), too many entries, a missing
// "content.xml" ("content.xml saknas"), an oversized or damaged part, or an unexpected
// fault. Malformed XML keeps what was read before the fault. A text document's title is
// its first heading, else `fallback_title`; a presentation's is always `fallback_title`.
[[nodiscard]] ExtractResult extract_odf(ByteSpan bytes, std::string_view fallback_title);

}  // namespace tavro
