// Text recognition costs: making an engine (what every recognised picture pays, since
// each makes its own) and recognising one rendered A4 page at the size the PDF child
// renders for recognition (1979 × 2800 pixels), 45 lines of Swedish text.
#include <benchmark/benchmark.h>
#include <cairo.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/ocr/ocr.hpp"

namespace {

// The default size is the recognition render size. a4_page fills rgba with 4 bytes per pixel and
// no row padding, 1979 × 2800 × 4 bytes in all.
struct Page {
  std::uint32_t width = 1979;
  std::uint32_t height = 2800;
  std::vector<std::uint8_t> rgba;
};

const Page& a4_page() {
  // The page is rendered once, on first use, by this static initialiser, so drawing and conversion
  // stay outside the timed loops.
  static const Page page = [] {
    Page out;
    cairo_surface_t* surface = cairo_image_surface_create(
        CAIRO_FORMAT_ARGB32, static_cast<int>(out.width), static_cast<int>(out.height));
    cairo_t* cr = cairo_create(surface);
    // An opaque white background is painted first, then the text is drawn in black.
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_select_font_face(cr, "DejaVu Serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 34);
    for (int line = 0; line < 45; ++line) {
      const std::string text = "Rad " + std::to_string(line + 1) +
                               ": Avtalet om leverans av växtodlingstjänster förnyas årligen.";
      cairo_move_to(cr, 150, 180 + line * 56);
      cairo_show_text(cr, text.c_str());
    }
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    // The cairo stride can be larger than width × 4, so rows are addressed by stride rather than
    // by width.
    const int stride = cairo_image_surface_get_stride(surface);
    for (std::uint32_t y = 0; y < out.height; ++y) {
      for (std::uint32_t x = 0; x < out.width; ++x) {
        std::uint32_t pixel;
        std::memcpy(&pixel, data + y * static_cast<std::uint32_t>(stride) + x * 4, 4);
        // Each ARGB32 pixel is read as a native 32-bit word with red in bits 16–23, green in 8–15
        // and blue in 0–7. Alpha is written as 255 because the background paint left every pixel
        // opaque.
        out.rgba.insert(out.rgba.end(), {static_cast<std::uint8_t>(pixel >> 16),
                                         static_cast<std::uint8_t>(pixel >> 8),
                                         static_cast<std::uint8_t>(pixel), 255});
      }
    }
    cairo_surface_destroy(surface);
    return out;
  }();
  return page;
}

void BM_CreateEngine(benchmark::State& state) {
  for (auto _ : state) {
    auto engine = tavro::platform::create_ocr_engine();
    benchmark::DoNotOptimize(engine);
  }
}
BENCHMARK(BM_CreateEngine)->Unit(benchmark::kMillisecond);

void BM_RecognizeA4Page(benchmark::State& state) {
  const Page& page = a4_page();
  // The engine is made once, outside the loop, so only recognition is timed.
  auto engine = tavro::platform::create_ocr_engine();
  if (!engine) {
    state.SkipWithError(engine.error().c_str());
    return;
  }
  for (auto _ : state) {
    auto text =
        engine->recognize({page.width, page.height, std::size_t{page.width} * 4, page.rgba});
    benchmark::DoNotOptimize(text);
  }
}
// A fixed three iterations, since each full-page recognition is slow.
BENCHMARK(BM_RecognizeA4Page)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
