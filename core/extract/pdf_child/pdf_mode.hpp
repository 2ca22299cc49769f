// The PDF mode of the child: every page's text, text recognition of pages whose text
// layer holds too little, and page images of pages with large pictures or many
// drawings, through the PDF engine library.
//
// The walk, in three passes over the open document:
//   1. each page's text (a page that cannot be loaded keeps the empty text and the
//      walk goes on; a text layer that cannot be loaded fails the whole run as
//      Damaged), noting the pages to recognise and the pages that qualify for an image;
//   2. the pages to recognise, rendered here one after another and recognised on all
//      cores; a text of at least 15 letters and digits replaces the page's own;
//   3. page images, in page order, of qualifying pages whose text was not replaced,
//      at most 40.
// The outcome is the same as a page-by-page walk; only the recognition runs side by
// side.
//
// Threads: the child's main thread (plus the recognizer's workers).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>

#include "core/extract/pdf_child/answer.hpp"
#include "core/extract/pdf_child/pdfium_library.hpp"
#include "core/extract/pdf_extractor.hpp"

namespace tavro::pdf_child {

// A page text with fewer letters and digits is recognised again when asked to; a
// recognised text replaces the page's own only when it has at least this many.
inline constexpr std::size_t USABLE_TEXT_LETTERS = 15;
inline constexpr std::size_t MAX_PAGE_IMAGES = 40;
// An image object at least this wide and high (page units) makes a page an image.
inline constexpr float VISUAL_IMAGE_SIDE = 120.0F;
// As many path objects do too.
inline constexpr int VISUAL_PATH_OBJECTS = 120;

struct PdfRequest {
  std::filesystem::path pdf_path;
  bool do_ocr = false;
  bool do_visuals = false;
  std::size_t ocr_threads = 1;
};

// Opens and walks the PDF with an already loaded library. Password, or Damaged with a
// description (the file cannot be opened, the engine refuses it, a text layer fails);
// Unreachable, whatever the walk made of it, once the file's drive failed a read
// (platform::is_device_error: the engine itself hears only that a read failed).
[[nodiscard]] std::expected<PdfAnswer, PdfError> read_pdf(const PdfiumFunctions& fn,
                                                          const PdfRequest& request);

// The visual test of one loaded page, stopping at the first qualifying image.
[[nodiscard]] bool page_is_visual(const PdfiumFunctions& fn, FPDF_PAGE page);

// UTF-16 code units to UTF-8, U+0000 at the end dropped; empty when a surrogate is
// unpaired.
[[nodiscard]] std::string utf16_to_utf8(std::u16string_view units);

}  // namespace tavro::pdf_child
