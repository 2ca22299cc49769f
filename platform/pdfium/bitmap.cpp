// Bitmaps and rendering: pixels the library or the caller owns, drawn by MuPDF's draw
// device. The page's own content and its annotations come from FPDF_RenderPageBitmap;
// form fields, once the document has a form environment, from FPDF_FFLDraw alone.
#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/pdfium/detail/engine.hpp"

namespace tavro::pdfium::detail {
namespace {

// A bitmap past this many bytes is refused rather than allocated.
constexpr std::size_t MAX_BITMAP_BYTES = std::size_t{1} << 30;

enum class Layer { Page, Widgets };

// The matrix that draws the visible page, turned by `rotate` quarter turns clockwise,
// into the rectangle at (x, y) of size w × h pixels.
fz_matrix placement(const fz_rect& bounds, int x, int y, int w, int h, int rotate) {
  fz_matrix m = fz_translate(-bounds.x0, -bounds.y0);
  m = fz_concat(m, fz_rotate(static_cast<float>(90 * (rotate & 3))));
  const fz_rect turned = fz_transform_rect(bounds, fz_concat(fz_translate(0, 0), m));
  m = fz_concat(m, fz_translate(-turned.x0, -turned.y0));
  const float width = turned.x1 - turned.x0;
  const float height = turned.y1 - turned.y0;
  m = fz_concat(m, fz_scale(static_cast<float>(w) / width, static_cast<float>(h) / height));
  return fz_concat(m, fz_translate(static_cast<float>(x), static_cast<float>(y)));
}

// Runs the asked-for layers of the page through `device` and closes it; a failure
// part-way leaves what was drawn before it.
void run_layers(fz_context* ctx, fpdf_page_t__* page, fz_device* device, fz_matrix ctm, Layer layer,
                int flags) {
  fz_page* fz = &page->pdf->super;
  const bool annotations = (flags & FPDF_ANNOT) != 0;
  const bool widgets = annotations && !page->document->has_form_environment;
  fz_try(ctx) {
    if (layer == Layer::Page) {
      fz_run_page_contents(ctx, fz, device, ctm, nullptr);
      if (annotations) fz_run_page_annots(ctx, fz, device, ctm, nullptr);
      if (widgets) fz_run_page_widgets(ctx, fz, device, ctm, nullptr);
    } else {
      fz_run_page_widgets(ctx, fz, device, ctm, nullptr);
    }
    fz_close_device(ctx, device);
  }
  fz_catch(ctx) {}
}

// Draws onto the pixmap through a draw device of its own.
void draw_onto(fz_context* ctx, fz_pixmap* pixmap, fpdf_page_t__* page, fz_matrix ctm, Layer layer,
               int flags) {
  fz_device* volatile device = nullptr;  // set inside fz_try, read after it
  fz_try(ctx) device = fz_new_draw_device(ctx, fz_identity, pixmap);
  fz_catch(ctx) return;
  run_layers(ctx, page, device, ctm, layer, flags);
  fz_drop_device(ctx, device);
}

void draw(fpdf_bitmap_t__* bitmap, fpdf_page_t__* page, int x, int y, int w, int h, int rotate,
          int flags, Layer layer) {
  if (bitmap == nullptr || page == nullptr || w <= 0 || h <= 0) return;
  const fz_rect& bounds = page->bounds;
  if (!(bounds.x1 - bounds.x0 > 0) || !(bounds.y1 - bounds.y0 > 0)) return;
  fz_context* ctx = context();
  fz_colorspace* space =
      (flags & FPDF_REVERSE_BYTE_ORDER) != 0 ? fz_device_rgb(ctx) : fz_device_bgr(ctx);
  fz_pixmap* pixmap = nullptr;
  fz_try(ctx) pixmap = fz_new_pixmap_with_data(ctx, space, bitmap->width, bitmap->height, nullptr,
                                               1, bitmap->stride, bitmap->pixels);
  fz_catch(ctx) return;
  draw_onto(ctx, pixmap, page, placement(bounds, x, y, w, h, rotate), layer, flags);
  fz_drop_pixmap(ctx, pixmap);
}

}  // namespace
}  // namespace tavro::pdfium::detail

using namespace tavro::pdfium;

TAVRO_PDFIUM_EXPORT FPDF_BITMAP FPDFBitmap_CreateEx(int width, int height, int format,
                                                    void* first_scan, int stride) try {
  if (width <= 0 || height <= 0 || format != FPDFBitmap_BGRA) return nullptr;
  const std::size_t row = std::size_t{4} * static_cast<std::size_t>(width);
  if (row > static_cast<std::size_t>(std::numeric_limits<int>::max())) return nullptr;
  const std::size_t step = stride > 0 ? static_cast<std::size_t>(stride) : row;
  if (step < row || step > detail::MAX_BITMAP_BYTES / static_cast<std::size_t>(height)) {
    return nullptr;
  }
  auto* bitmap = new fpdf_bitmap_t__;
  bitmap->width = width;
  bitmap->height = height;
  bitmap->stride = static_cast<int>(step);
  if (first_scan != nullptr) {
    bitmap->pixels = static_cast<unsigned char*>(first_scan);
  } else {
    bitmap->owned.assign(step * static_cast<std::size_t>(height), 0);
    bitmap->pixels = bitmap->owned.data();
  }
  return bitmap;
} catch (...) {
  return nullptr;
}

TAVRO_PDFIUM_EXPORT FPDF_BOOL FPDFBitmap_FillRect(FPDF_BITMAP bitmap, int left, int top, int width,
                                                  int height, FPDF_DWORD color) {
  if (bitmap == nullptr) return 0;
  const int x0 = std::clamp(left, 0, bitmap->width);
  const int y0 = std::clamp(top, 0, bitmap->height);
  const int x1 = static_cast<int>(
      std::clamp<long long>(static_cast<long long>(left) + std::max(width, 0), 0, bitmap->width));
  const int y1 = static_cast<int>(
      std::clamp<long long>(static_cast<long long>(top) + std::max(height, 0), 0, bitmap->height));
  // Memory order blue, green, red, alpha: 0xAARRGGBB stored little-endian.
  const unsigned char pixel[4] = {
      static_cast<unsigned char>(color), static_cast<unsigned char>(color >> 8),
      static_cast<unsigned char>(color >> 16), static_cast<unsigned char>(color >> 24)};
  for (int y = y0; y < y1; ++y) {
    unsigned char* row = bitmap->pixels + static_cast<std::size_t>(y) * bitmap->stride;
    for (int x = x0; x < x1; ++x) std::memcpy(row + 4 * static_cast<std::size_t>(x), pixel, 4);
  }
  return 1;
}

TAVRO_PDFIUM_EXPORT void FPDF_RenderPageBitmap(FPDF_BITMAP bitmap, FPDF_PAGE page, int start_x,
                                               int start_y, int size_x, int size_y, int rotate,
                                               int flags) {
  detail::draw(bitmap, page, start_x, start_y, size_x, size_y, rotate, flags, detail::Layer::Page);
}

TAVRO_PDFIUM_EXPORT void FPDF_FFLDraw(FPDF_FORMHANDLE form, FPDF_BITMAP bitmap, FPDF_PAGE page,
                                      int start_x, int start_y, int size_x, int size_y, int rotate,
                                      int flags) {
  if (form == nullptr) return;
  detail::draw(bitmap, page, start_x, start_y, size_x, size_y, rotate, flags,
               detail::Layer::Widgets);
}

TAVRO_PDFIUM_EXPORT void* FPDFBitmap_GetBuffer(FPDF_BITMAP bitmap) {
  return bitmap == nullptr ? nullptr : bitmap->pixels;
}
TAVRO_PDFIUM_EXPORT int FPDFBitmap_GetStride(FPDF_BITMAP bitmap) {
  return bitmap == nullptr ? 0 : bitmap->stride;
}
TAVRO_PDFIUM_EXPORT int FPDFBitmap_GetWidth(FPDF_BITMAP bitmap) {
  return bitmap == nullptr ? 0 : bitmap->width;
}
TAVRO_PDFIUM_EXPORT int FPDFBitmap_GetHeight(FPDF_BITMAP bitmap) {
  return bitmap == nullptr ? 0 : bitmap->height;
}
TAVRO_PDFIUM_EXPORT void FPDFBitmap_Destroy(FPDF_BITMAP bitmap) { delete bitmap; }
