/*
 * Turns one image's recognised text into a document, counts letters and digits, and maps image
 * extensions to media types. The availability check and the decode-error text come straight from
 * the platform OCR module. ocr_text_to_document makes two passes: it first collects the non-empty
 * normalised lines with their numbers and a running count, then builds blocks only if that count
 * reaches the threshold.
 */
#include "core/extract/ocr.hpp"

#include <utility>
#include <vector>

#include "core/unicode.hpp"
#include "platform/ocr/ocr.hpp"

namespace tavro {

std::expected<bool, std::error_code> ocr_available() { return platform::look_for_ocr(); }

std::string_view image_decode_error() { return platform::IMAGE_DECODE_ERROR_TEXT; }

std::optional<ExtractedDocument> ocr_text_to_document(std::string_view text,
                                                      std::string_view fallback_title) {
  struct Line {
    std::uint32_t number;
    std::string text;
  };
  std::vector<Line> kept;
  std::size_t letters_and_digits = 0;
  std::uint32_t number = 0;
  while (true) {
    const auto end = text.find('\n');
    ++number;
    std::string line = normalize_whitespace(text.substr(0, end));
    if (!line.empty()) {
      letters_and_digits += count_letters_and_digits(line);
      kept.push_back({number, std::move(line)});
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  // The threshold is judged on all kept lines before any block exists, so a sparse image gives no
  // document at all.
  if (letters_and_digits < OCR_MIN_LETTERS_AND_DIGITS) return std::nullopt;

  ExtractedDocument document;
  document.title = std::string(fallback_title);
  // With 19 kept lines, the blocks cover kept indexes 0–7, 8–15 and 16–18. Their locators use the
  // kept lines' own numbers, so dropped empty lines leave gaps in the numbering.
  for (std::size_t first = 0; first < kept.size(); first += OCR_LINES_PER_BLOCK) {
    const std::size_t last = std::min(first + OCR_LINES_PER_BLOCK, kept.size()) - 1;
    Block block;
    for (std::size_t i = first; i <= last; ++i) {
      if (i > first) block.text += ' ';
      block.text += kept[i].text;
    }
    block.kind = BlockKind::Paragraph;
    block.locator.line_start = kept[first].number;
    block.locator.line_end = kept[last].number;
    block.locator.ocr = true;
    document.blocks.push_back(std::move(block));
  }
  return document;
}

std::size_t count_alphanumerics(std::span<const Block> blocks) {
  std::size_t count = 0;
  for (const Block& block : blocks) count += count_letters_and_digits(block.text);
  return count;
}

std::optional<std::string> vision_media_type(std::string_view extension) {
  std::string lower(extension);
  // Only ASCII letters are lowered, which covers every extension compared below.
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "png") return "image/png";
  if (lower == "jpg" || lower == "jpeg") return "image/jpeg";
  if (lower == "gif") return "image/gif";
  if (lower == "bmp") return "image/bmp";
  return std::nullopt;
}

}  // namespace tavro
