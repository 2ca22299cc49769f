/*
 * Loads the PDF engine's shared library with dlopen and fills a PdfiumFunctions table by looking
 * up each needed function by its exported name, stopping at the first that is missing. The handle
 * lives in a unique_ptr whose Closer calls dlclose, so the library is unloaded on every early
 * return and otherwise stays loaded until the PdfiumLibrary that takes it is dropped.
 */
#include "core/extract/pdf_child/pdfium_library.hpp"

#include <dlfcn.h>

namespace tavro::pdf_child {
namespace {

// dlerror gives null when no loader error is pending, so the fixed fallback text stands in for it
// then.
std::string loader_error() {
  const char* text = ::dlerror();
  return text != nullptr ? std::string(text) : std::string("okänt fel");
}

// Resolves one function; false (with the loader's text) when it is missing.
template <typename Fn>
bool resolve(void* handle, const char* name, Fn*& out, std::string& error) {
  ::dlerror();
  // The dlerror call just above clears any stale error, so loader_error reports the one this dlsym
  // sets and not an older one.
  void* symbol = ::dlsym(handle, name);
  if (symbol == nullptr) {
    error = loader_error();
    return false;
  }
  out = reinterpret_cast<Fn*>(symbol);
  return true;
}

}  // namespace

void PdfiumLibrary::Closer::operator()(void* handle) const { ::dlclose(handle); }

std::expected<PdfiumLibrary, std::string> PdfiumLibrary::load(const std::filesystem::path& dir) {
  const std::filesystem::path path =
      dir.empty() ? std::filesystem::path(PDFIUM_LIBRARY_NAME) : dir / PDFIUM_LIBRARY_NAME;
  // RTLD_NOW binds all of the library's own undefined symbols here, so a broken library fails at
  // load and not in the middle of a page walk; RTLD_LOCAL keeps its symbols from resolving those
  // of later loads.
  std::unique_ptr<void, Closer> handle{::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)};
  if (!handle) return std::unexpected(path.string() + " (" + loader_error() + ")");

  PdfiumFunctions f{};
  std::string error;
  void* h = handle.get();
  // The && chain short-circuits: error holds the text for the first name not found, and the fields
  // after it stay null, which is why the table is only handed out when every lookup succeeded.
  const bool all =
      resolve(h, "FPDF_InitLibrary", f.init_library, error) &&
      resolve(h, "FPDF_LoadCustomDocument", f.load_custom_document, error) &&
      resolve(h, "FPDF_GetLastError", f.get_last_error, error) &&
      resolve(h, "FPDF_CloseDocument", f.close_document, error) &&
      resolve(h, "FPDF_GetFormType", f.get_form_type, error) &&
      resolve(h, "FPDFDOC_InitFormFillEnvironment", f.init_form_fill_environment, error) &&
      resolve(h, "FPDFDOC_ExitFormFillEnvironment", f.exit_form_fill_environment, error) &&
      resolve(h, "FPDF_GetPageCount", f.get_page_count, error) &&
      resolve(h, "FPDF_LoadPage", f.load_page, error) &&
      resolve(h, "FPDF_ClosePage", f.close_page, error) &&
      resolve(h, "FPDF_GetPageWidthF", f.get_page_width, error) &&
      resolve(h, "FPDF_GetPageHeightF", f.get_page_height, error) &&
      resolve(h, "FPDFText_LoadPage", f.text_load_page, error) &&
      resolve(h, "FPDFText_GetBoundedText", f.text_get_bounded_text, error) &&
      resolve(h, "FPDFText_ClosePage", f.text_close_page, error) &&
      resolve(h, "FPDFPage_CountObjects", f.page_count_objects, error) &&
      resolve(h, "FPDFPage_GetObject", f.page_get_object, error) &&
      resolve(h, "FPDFPageObj_GetType", f.page_obj_get_type, error) &&
      resolve(h, "FPDFPageObj_GetRotatedBounds", f.page_obj_get_rotated_bounds, error) &&
      resolve(h, "FPDFBitmap_CreateEx", f.bitmap_create_ex, error) &&
      resolve(h, "FPDFBitmap_FillRect", f.bitmap_fill_rect, error) &&
      resolve(h, "FPDF_RenderPageBitmap", f.render_page_bitmap, error) &&
      resolve(h, "FPDF_FFLDraw", f.ffl_draw, error) &&
      resolve(h, "FPDFBitmap_GetBuffer", f.bitmap_get_buffer, error) &&
      resolve(h, "FPDFBitmap_GetStride", f.bitmap_get_stride, error) &&
      resolve(h, "FPDFBitmap_GetWidth", f.bitmap_get_width, error) &&
      resolve(h, "FPDFBitmap_GetHeight", f.bitmap_get_height, error) &&
      resolve(h, "FPDFBitmap_Destroy", f.bitmap_destroy, error);
  if (!all) return std::unexpected(path.string() + " (" + error + ")");
  // Ownership of the handle moves into the object, so dlclose now runs only when it is dropped.
  return PdfiumLibrary(std::move(handle), f);
}

}  // namespace tavro::pdf_child
