// PDF pages to blocks: the page texts the PDF child returns become one document. Line
// ends are cleaned (a hyphen the engine marked at a line end joins the word's halves),
// running headers and footers (short lines that repeat on many pages) are dropped, each
// page with enough text becomes one Paragraph block carrying its page number, pages
// without text are noted, and a PDF without any readable page is refused as ScannedPdf.
// The rendered page images are then attached for the vision pass.
//
// The child's answer: docs/formats/pdf-child.md; the Swedish texts of its errors:
// core/extract/pdf_errors.hpp.
//
// Thread-safe: pure functions; the caller owns every result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/extract/document.hpp"
#include "core/extract/pdf_extractor.hpp"

namespace tavro {

// Longer lines (in Unicode scalar values) are never counted nor removed as repeats.
inline constexpr std::size_t PDF_REPEAT_LINE_MAX_CHARS = 80;
// The share of the pages a running header or footer occurs on, as a 32-bit float.
inline constexpr float PDF_REPEAT_SHARE = 0.6F;
inline constexpr std::uint64_t PDF_MIN_REPEAT_THRESHOLD = 2;
// A PDF of fewer pages keeps every line.
inline constexpr std::size_t PDF_MIN_PAGES_FOR_REPEATS = 2;
// A page with fewer letters and digits gives no block.
inline constexpr std::size_t PDF_MIN_LETTERS_AND_DIGITS = 15;

// A page text with its line ends cleaned: U+0002 (the engine's hyphen at a line end)
// goes together with the CR LF or LF right after it, so "Exem\u0002\r\npel" reads
// "Exempel"; a stray U+0002 goes alone; CR LF and lone CR become LF.
[[nodiscard]] std::string clean_page_text(std::string_view text);

// The form in which lines are compared across pages: trimmed, lower-cased (Unicode
// default full mapping), ASCII digits as "#", inner white-space runs as one space. So
// "  Sida 3 av 12 " and "sida 4  av 12" share the key "sida # av ##".
[[nodiscard]] std::string normalize_repeated_line(std::string_view line);

// On how many pages each line key occurs (once per page at most).
using RepeatCounts = std::unordered_map<std::string, std::uint64_t>;

// How many pages a key must occur on to count as a running header or footer for a PDF
// of `page_count` pages: the ceiling of page_count × 0.6 computed in 32-bit floats (so
// 7 pages give 5, not 4), at least 2.
[[nodiscard]] std::uint64_t repeat_threshold(std::size_t page_count);

// The next line of `remaining` (the rest of one page's lines) that is no running header
// or footer; it and the lines dropped before it are taken off the front. None once the
// page has no line left. A line is kept when the PDF has fewer than 2 pages, when it is
// longer than 80 characters, or when its key occurs on fewer than `threshold` pages.
[[nodiscard]] std::optional<std::string_view> next_body_line(
    std::span<const std::string>& remaining, const RepeatCounts& counts, std::size_t page_count,
    std::uint64_t threshold);

// The document of a PDF's page texts (index i is page i + 1): one Paragraph block per
// page whose kept lines, joined with one space and otherwise untouched, hold at least 15
// letters and digits; `ocr` set for the pages in `ocr_pages`. Pages that give no block
// are noted once: "sida 2, 5 saknar text (skannad?) och läses inte". The title is the
// fallback title. ScannedPdf when no page gives a block.
[[nodiscard]] ExtractResult pdf_pages_to_document(std::span<const std::string> pages,
                                                  std::span<const std::uint32_t> ocr_pages,
                                                  std::string_view fallback_title);

// The page images appended to the document as "image/png" DocumentImages, each placed
// after the blocks of its page and of the pages before it. An error passes through and
// the images are dropped.
[[nodiscard]] ExtractResult attach_pdf_visuals(ExtractResult result,
                                               std::vector<PageImage> page_images);

}  // namespace tavro
