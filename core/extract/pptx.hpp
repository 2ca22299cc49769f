// PowerPoint presentations (pptx): each slide, in the presentation's order, as a level-2
// heading "Bild {n}: {title}" (or "Bild {n}"), its text as paragraphs, list items and
// table rows, then its speaker notes as "Anteckning: {}" paragraphs; every block of a
// slide carries the slide number as its `page`. Pictures are not read.
//
// Threads: pure functions; one call reads one file from memory on the caller's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/extract/document.hpp"
#include "core/extract/office_package.hpp"

namespace tavro {

inline constexpr std::size_t MAX_SLIDES = 2'000;

// The document, or Unreadable: not a valid package, too many entries, a missing
// "ppt/presentation.xml", more than 2 000 slides ("presentationen innehåller orimligt
// många bilder", before any slide is read), an oversized or damaged part, or an
// unexpected fault. Malformed XML keeps what was read before the fault.
[[nodiscard]] ExtractResult extract_pptx(ByteSpan bytes, std::string_view fallback_title);

// "ppt/slides/slideN.xml" entries in archive order.
[[nodiscard]] std::vector<std::string> slide_parts_from_archive(const OfficePackage& package);

// True when `a` has a smaller slide number than `b` (slide9 before slide10).
[[nodiscard]] bool slide_part_order(std::string_view a, std::string_view b);

}  // namespace tavro
