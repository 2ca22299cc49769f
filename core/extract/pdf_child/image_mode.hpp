// The image mode of the PDF child: the recognised text of one image file.
//
// Threads: any; makes and drops its own recognition engine.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "core/extract/pdf_extractor.hpp"

namespace tavro::pdf_child {

// The text, or Other with the failure text: the system's error when the file cannot be
// read, the decoding error when it is no image we can decode, recognition's own texts.
// A read that fails for the file's drive (platform::is_device_error) is Unreachable.
[[nodiscard]] std::expected<std::string, PdfError> recognize_image_file(
    const std::filesystem::path& path);

}  // namespace tavro::pdf_child
