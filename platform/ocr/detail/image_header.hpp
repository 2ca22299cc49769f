// The size an encoded image declares, read from its header without decoding it, so
// recognition can refuse a huge picture before anything of that size is allocated.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace tavro::platform::detail {

struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // What decoding allocates, in pixels: width × height, for GIF the sum over all frames.
  std::uint64_t decoded_pixels = 0;
};

// None when the format is unknown or the header cannot be read. For GIF, whose
// decoder allocates every frame, the largest width and height of the logical screen
// and of all frame descriptors, and the frames' areas added up.
std::optional<ImageSize> read_image_size(std::span<const std::uint8_t> encoded);

}  // namespace tavro::platform::detail
