// The image mode of the PDF child: the recognised text of one image file.
//
// Threads: any; makes and drops its own recognition engine.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace tavro::pdf_child {

// The text, or the failure text: the system's error when the file cannot be read,
// the decoding error when it is no image we can decode, recognition's own texts.
[[nodiscard]] std::expected<std::string, std::string> recognize_image_file(
    const std::filesystem::path& path);

}  // namespace tavro::pdf_child
