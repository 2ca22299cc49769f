#include "core/extract/pdf_child/render.hpp"

#include <png.h>

#include <cmath>
#include <cstring>

namespace tavro::pdf_child {
namespace {

constexpr FPDF_DWORD OPAQUE_WHITE = 0xFFFFFFFF;
constexpr int RENDER_FLAGS = pdfium::FPDF_ANNOT | pdfium::FPDF_REVERSE_BYTE_ORDER;

// The nearest whole number, halves away from zero, if it is a usable side length.
std::optional<std::uint32_t> side(float value, std::uint32_t limit) {
  if (!std::isfinite(value)) return std::nullopt;
  const float rounded = std::round(value);
  if (rounded < 1.0F || rounded > static_cast<float>(limit)) return std::nullopt;
  return static_cast<std::uint32_t>(rounded);
}

struct BitmapCloser {
  const PdfiumFunctions* fn;
  void operator()(fpdf_bitmap_t__* bitmap) const { fn->bitmap_destroy(bitmap); }
};

}  // namespace

std::optional<PixelSize> render_size(float width, float height, RenderTarget target) {
  if (!std::isfinite(width) || !std::isfinite(height) || !(width > 0) || !(height > 0)) {
    return std::nullopt;
  }
  const float max_height = static_cast<float>(target.max_height);
  float scale = static_cast<float>(target.width) / width;
  if (height * scale > max_height) scale = max_height / height;
  const float scaled_width = width * scale;
  const float scaled_height = height * scale;
  const auto w = side(scaled_width, target.width);
  const auto h = side(scaled_height, target.max_height);
  if (!w || !h) return std::nullopt;
  return PixelSize{*w, *h};
}

std::optional<RgbaImage> render_page(const PdfiumFunctions& fn, FPDF_FORMHANDLE form,
                                     FPDF_PAGE page, RenderTarget target) {
  const auto size = render_size(fn.get_page_width(page), fn.get_page_height(page), target);
  if (!size) return std::nullopt;
  const int w = static_cast<int>(size->width);
  const int h = static_cast<int>(size->height);
  // The page is drawn straight into the pixels handed back: a bitmap of the library's
  // own would be cleared once more and then copied whole, some 20 MB each for a page
  // recognised, on the one thread that renders while every other core waits for pages.
  RgbaImage image{size->width, size->height, std::size_t{size->width} * 4, {}};
  image.pixels.resize(image.stride * image.height);
  std::unique_ptr<fpdf_bitmap_t__, BitmapCloser> bitmap{
      fn.bitmap_create_ex(w, h, pdfium::FPDFBitmap_BGRA, image.pixels.data(),
                          static_cast<int>(image.stride)),
      BitmapCloser{&fn}};
  if (!bitmap) return std::nullopt;
  fn.bitmap_fill_rect(bitmap.get(), 0, 0, w, h, OPAQUE_WHITE);
  fn.render_page_bitmap(bitmap.get(), page, 0, 0, w, h, 0, RENDER_FLAGS);
  if (form != nullptr) fn.ffl_draw(form, bitmap.get(), page, 0, 0, w, h, 0, RENDER_FLAGS);

  const auto* buffer = static_cast<const std::uint8_t*>(fn.bitmap_get_buffer(bitmap.get()));
  const int stride = fn.bitmap_get_stride(bitmap.get());
  if (buffer == nullptr || fn.bitmap_get_width(bitmap.get()) != w ||
      fn.bitmap_get_height(bitmap.get()) != h || stride < 4 * w) {
    return std::nullopt;
  }
  // A library that kept pixels of its own after all is read from its buffer.
  if (buffer != image.pixels.data()) {
    image.stride = static_cast<std::size_t>(stride);
    image.pixels.assign(buffer, buffer + image.stride * image.height);
  }
  return image;
}

std::optional<Bytes> encode_png(const RgbaImage& image) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  png.format = PNG_FORMAT_RGBA;
  const auto row_stride = static_cast<png_int_32>(image.stride);
  png_alloc_size_t size = 0;
  if (png_image_write_to_memory(&png, nullptr, &size, 0, image.pixels.data(), row_stride,
                                nullptr) == 0) {
    png_image_free(&png);
    return std::nullopt;
  }
  Bytes bytes(size);
  if (png_image_write_to_memory(&png, bytes.data(), &size, 0, image.pixels.data(), row_stride,
                                nullptr) == 0) {
    png_image_free(&png);
    return std::nullopt;
  }
  bytes.resize(size);
  return bytes;
}

}  // namespace tavro::pdf_child
