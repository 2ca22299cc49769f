#include "platform/ocr/detail/image_header.hpp"

#include <leptonica/allheaders.h>

#include <algorithm>
#include <cstddef>

namespace tavro::platform::detail {
namespace {

std::uint32_t read_le16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8;
}

// Leptonica reads the GIF header by decoding the whole file, so GIF is walked here:
// the logical screen, then block by block (extensions and image data skipped by
// their sub-block lengths) every frame descriptor. A file cut short ends the walk
// with what was seen; the decoder will refuse it.
std::optional<ImageSize> read_gif_size(std::span<const std::uint8_t> gif) {
  constexpr std::size_t SCREEN_END = 13;
  if (gif.size() < SCREEN_END) return std::nullopt;
  ImageSize size{read_le16(gif, 6), read_le16(gif, 8)};
  const auto color_table = [](std::uint8_t packed) -> std::size_t {
    return (packed & 0x80) != 0 ? 3u << ((packed & 0x07) + 1) : 0;
  };
  std::size_t at = SCREEN_END + color_table(gif[10]);
  // Skips a chain of sub-blocks; false when the file ends inside it.
  const auto skip_sub_blocks = [&] {
    while (at < gif.size()) {
      const std::size_t length = gif[at++];
      if (length == 0) return true;
      at += length;
    }
    return false;
  };
  while (at < gif.size()) {
    const std::uint8_t introducer = gif[at++];
    if (introducer == 0x3B) break;  // trailer
    if (introducer == 0x21) {       // extension: label, then sub-blocks
      ++at;
      if (!skip_sub_blocks()) break;
    } else if (introducer == 0x2C) {  // image descriptor
      if (gif.size() - at < 9) break;
      size.width = std::max(size.width, read_le16(gif, at + 4));
      size.height = std::max(size.height, read_le16(gif, at + 6));
      size.decoded_pixels +=
          std::uint64_t{read_le16(gif, at + 4)} * std::uint64_t{read_le16(gif, at + 6)};
      at += 9 + color_table(gif[at + 8]);
      ++at;  // LZW minimum code size
      if (!skip_sub_blocks()) break;
    } else {
      break;
    }
  }
  return size;
}

}  // namespace

std::optional<ImageSize> read_image_size(std::span<const std::uint8_t> encoded) {
  if (encoded.size() >= 6 && (std::equal(encoded.begin(), encoded.begin() + 6, "GIF87a") ||
                              std::equal(encoded.begin(), encoded.begin() + 6, "GIF89a"))) {
    return read_gif_size(encoded);
  }
  l_int32 format = 0;
  l_int32 width = 0;
  l_int32 height = 0;
  l_int32 bits_per_sample = 0;
  l_int32 samples_per_pixel = 0;
  l_int32 colormap = 0;
  if (pixReadHeaderMem(encoded.data(), encoded.size(), &format, &width, &height, &bits_per_sample,
                       &samples_per_pixel, &colormap) != 0 ||
      width <= 0 || height <= 0) {
    return std::nullopt;
  }
  return ImageSize{
      static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
      std::uint64_t{static_cast<std::uint32_t>(width)} * static_cast<std::uint32_t>(height)};
}

}  // namespace tavro::platform::detail
