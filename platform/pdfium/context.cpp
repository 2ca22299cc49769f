// The one MuPDF context of the library, silenced, and the last-error code.
#include <mutex>

#include "platform/pdfium/detail/engine.hpp"

namespace tavro::pdfium::detail {
namespace {

void ignore_message(void*, const char*) {}

fz_context* make_context() {
  fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
  if (ctx == nullptr) return nullptr;
  // A damaged file makes MuPDF warn on stderr; the caller learns of failures from the
  // results alone.
  fz_set_warning_callback(ctx, ignore_message, nullptr);
  fz_set_error_callback(ctx, ignore_message, nullptr);
  fz_try(ctx) fz_register_document_handlers(ctx);
  fz_catch(ctx) {}
  return ctx;
}

thread_local unsigned long last_error = FPDF_ERR_SUCCESS;

}  // namespace

fz_context* context() {
  static fz_context* const ctx = make_context();
  return ctx;
}

void set_last_error(unsigned long code) { last_error = code; }

}  // namespace tavro::pdfium::detail

TAVRO_PDFIUM_EXPORT void FPDF_InitLibrary() { tavro::pdfium::detail::context(); }

TAVRO_PDFIUM_EXPORT unsigned long FPDF_GetLastError() { return tavro::pdfium::detail::last_error; }
