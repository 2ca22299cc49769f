// Rendering one page into RGBA pixels, at the size the recognition or the page image
// asks for: the page's width scaled to the target width, unless its height would then
// pass the maximum, in which case the height is scaled to the maximum.
//
// A page of zero, negative or non-finite size, or whose bitmap would be under one
// pixel on a side or over the target, is not rendered: the caller treats it as a
// failed rendering.
//
// Threads: the child's main thread (the engine library is not thread-safe). The
// pixels returned belong to the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/bytes.hpp"
#include "core/extract/pdf_child/pdfium_library.hpp"

namespace tavro::pdf_child {

struct RenderTarget {
  std::uint32_t width;
  std::uint32_t max_height;
};

inline constexpr RenderTarget OCR_RENDER{2000, 2800};
inline constexpr RenderTarget PAGE_IMAGE_RENDER{1400, 2000};

struct PixelSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PixelSize&) const = default;
};

// The bitmap size of a page of `width` × `height` page units, products computed in
// 32-bit floating point and rounded half away from zero; none for a degenerate page.
[[nodiscard]] std::optional<PixelSize> render_size(float width, float height, RenderTarget target);

// Pixels in the order red, green, blue, alpha, rows top first.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t stride = 0;
  std::vector<std::uint8_t> pixels;
};

// The page on opaque white, annotations drawn, then its form fields when `form` is
// not null. None when the size is degenerate or the library gives no bitmap.
[[nodiscard]] std::optional<RgbaImage> render_page(const PdfiumFunctions& fn, FPDF_FORMHANDLE form,
                                                   FPDF_PAGE page, RenderTarget target);

// A PNG file (8 bits a channel, RGBA) of the image; none when encoding fails.
[[nodiscard]] std::optional<Bytes> encode_png(const RgbaImage& image);

}  // namespace tavro::pdf_child
