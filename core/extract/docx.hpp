// Word documents (docx): the text of "word/document.xml" as headings, paragraphs, list
// items and table rows, headings recognised by paragraph style (from "word/styles.xml")
// or outline level, and up to 40 embedded pictures for the vision pass. Headers,
// footers, footnotes, comments and deleted text are not read; a text box is read once,
// in its anchoring paragraph's place, which keeps its own text on both sides.
//
// Threads: pure functions; one call reads one file from memory on the caller's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/extract/document.hpp"

namespace tavro {

inline constexpr std::size_t MAX_DOCX_IMAGES = 40;
inline constexpr std::uint64_t MIN_DOCX_IMAGE_BYTES = 6'144;
inline constexpr std::uint64_t MAX_DOCX_IMAGE_BYTES = 8'388'608;  // 8 MiB

// The document, or Unreadable: not a valid package ("filen är inte ett giltigt
// DOCX-dokument (skadad eller lösenordsskyddad)"), too many entries, a missing
// "word/document.xml", an oversized or damaged part, "ogiltig XML: {}" for a
// malformed main part, or an unexpected fault. The title is the first title-style
// paragraph or level-1 heading, else `fallback_title`.
[[nodiscard]] ExtractResult extract_docx(ByteSpan bytes, std::string_view fallback_title);

// 0 for a title style ("Title", "Rubrik"), 1 to 6 for "Heading n" / "Rubrik n" with n
// from 1 to 9 (above 6 gives 6); case and spaces do not matter. None otherwise.
[[nodiscard]] std::optional<std::uint8_t> heading_level_from_style_name(std::string_view name);

using DocxStyleMap = std::unordered_map<std::string, std::uint8_t>;

// The level of a paragraph's style: from the style map, else from the id read as a name.
[[nodiscard]] std::optional<std::uint8_t> style_heading_level(
    const std::optional<std::string>& style_id, const DocxStyleMap& styles);

// Style ids of list paragraphs: those containing "list" in any case.
[[nodiscard]] bool is_list_style(const std::optional<std::string>& style_id);

// An `outlineLvl` value: 0 to 8 as given; 9 and above mean "no outline level" (Word
// writes 9 on body-text paragraphs), and so does anything that is not a number.
[[nodiscard]] std::optional<std::uint8_t> parse_outline_level(
    const std::optional<std::string>& value);

// Relationship id → target of the internal image relationships of the main part.
[[nodiscard]] std::unordered_map<std::string, std::string> docx_image_relationships(
    const std::optional<std::string>& bytes);

// A table's rows as TableRow blocks: a lone row as its cells joined with " | " (empty
// ones included), more rows as "Header: value; ..." under the first, each value under
// the header cell of its own column (a merged cell stands in the first column it spans).
void flatten_docx_table(DocumentBuilder& builder, std::vector<TableGridRow> rows);

// Level 0: sets the title when unset and pushes a Paragraph. 1 to 6: opens the heading
// (a level-1 heading also sets the title when unset) and pushes its block.
void push_docx_heading(DocumentBuilder& builder, std::uint8_t level, std::string text);

// A numbered block of `kind` with the text as given; `text` must not be empty.
void push_docx_block(DocumentBuilder& builder, BlockKind kind, std::string text);

}  // namespace tavro
