// What the handles of libpdfium.so point at, and the one MuPDF context behind them.
// Private to the library: the child sees only the opaque handles of pdfium_abi.hpp.
//
// MuPDF reports failures by longjmp (fz_try / fz_catch). That model stays inside
// these files: every MuPDF call that can throw runs inside an fz_try whose body
// touches only plain C values, and the exported functions turn a failure into the
// null, zero or false result the caller expects. MuPDF's warnings and errors are
// silenced; nothing here writes to a terminal.
#pragma once

#include <mupdf/fitz.h>
#include <mupdf/pdf.h>

#include <string>
#include <vector>

#include "platform/pdfium/pdfium_abi.hpp"

#define TAVRO_PDFIUM_EXPORT extern "C" __attribute__((visibility("default")))

namespace tavro::pdfium::detail {

// The library's context, made on first use. One thread uses the library at a time.
fz_context* context();

// Records why the last document was refused, for FPDF_GetLastError.
void set_last_error(unsigned long code);

}  // namespace tavro::pdfium::detail

struct fpdf_document_t__ {
  pdf_document* pdf = nullptr;
  // Drawn by FPDF_FFLDraw, not by FPDF_RenderPageBitmap, while a form handle exists.
  bool has_form_environment = false;
};

struct fpdf_pageobject_t__ {
  int type = tavro::pdfium::FPDF_PAGEOBJ_UNKNOWN;
  fz_quad outline{};  // page units, the page's own (unrotated) space
  bool has_outline = false;
};

struct fpdf_page_t__ {
  fpdf_document_t__* document = nullptr;
  pdf_page* pdf = nullptr;
  fz_rect bounds{};  // the visible page in MuPDF's frame: top-left origin, y down
  bool objects_read = false;
  std::vector<fpdf_pageobject_t__> objects;
};

struct fpdf_textpage_t__ {
  fz_stext_page* text = nullptr;
  fz_rect page_bounds{};
  // The last rectangle asked for and its text: the caller asks twice, first for the
  // length, then for the units.
  double left = 0, top = 0, right = 0, bottom = 0;
  bool cached = false;
  std::u16string units;
};

struct fpdf_bitmap_t__ {
  int width = 0;
  int height = 0;
  int stride = 0;
  unsigned char* pixels = nullptr;
  std::vector<unsigned char> owned;  // empty when the caller gave the pixels
};

struct fpdf_form_handle_t__ {
  fpdf_document_t__* document = nullptr;
};
