// Image text recognition, the core's side: the recognised text of one image turned
// into a document, the letters-and-digits count that decides whether an image has
// readable text, and the media type an image is sent to the vision model with.
//
// Recognition itself runs only in the PDF child process (platform/ocr/ocr.hpp); the
// main process only asks whether it is available, which decides the default of the
// `ocr` setting.
//
// Thread-safe: pure functions.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/extract/document.hpp"

namespace tavro {

// An image whose recognised text has fewer letters and digits has no readable text.
inline constexpr std::size_t OCR_MIN_LETTERS_AND_DIGITS = 15;
// Recognised lines per block.
inline constexpr std::size_t OCR_LINES_PER_BLOCK = 8;

// Whether text recognition can be used on this machine; computed once per process from
// the first look that could be made. The error when this process lacked the memory or
// descriptors to look: that says nothing of the machine.
[[nodiscard]] std::expected<bool, std::error_code> ocr_available();

// "bilden kunde inte läsas (format som inte stöds eller skadad fil)": what the PDF
// child reports for an image file it cannot decode.
[[nodiscard]] std::string_view image_decode_error();

// The recognised text of one image as a document titled `fallback_title`: lines
// numbered from 1 (every line counts), white space collapsed, empty lines dropped,
// then groups of 8 lines, each one Paragraph block of the lines joined with a space,
// locator lines = first and last line number of the group, `ocr` set. None when the
// kept lines hold fewer than 15 letters and digits.
[[nodiscard]] std::optional<ExtractedDocument> ocr_text_to_document(
    std::string_view text, std::string_view fallback_title);

// The letters and digits (Unicode Alphabetic, Nd, Nl, No) in all block texts.
[[nodiscard]] std::size_t count_alphanumerics(std::span<const Block> blocks);

// The media type for the vision model of a file extension (without the dot, any
// letter case): png, jpg, jpeg, gif and bmp; none for every other extension, tif and
// tiff included, so such images are never described.
[[nodiscard]] std::optional<std::string> vision_media_type(std::string_view extension);

}  // namespace tavro
