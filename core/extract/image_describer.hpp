// ImageDescriber: turns an image (bytes and media type) into a Swedish description
// through the vision model. A Store carries one only while image description is on
// and the vision projector is ready.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "core/errors.hpp"

namespace tavro {

using ImageDescriber = std::function<std::expected<std::string, RuntimeError>(
    ByteSpan bytes, std::string_view media_type)>;

}  // namespace tavro
