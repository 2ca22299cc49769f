// The PDF engine library (libpdfium.so) loaded at run time, with every function the
// child uses resolved by its exported name.
//
// A library that cannot be loaded, or that lacks one of the functions, is missing:
// the child reports it as such with the library's path and the loader's own text.
//
// Threads: the child's main thread only (the library is not thread-safe). The loaded
// library stays until the PdfiumLibrary is dropped.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/pdfium/pdfium_abi.hpp"

namespace tavro::pdf_child {

inline constexpr std::string_view PDFIUM_LIBRARY_NAME = "libpdfium.so";

struct PdfiumFunctions {
  pdfium::InitLibraryFn* init_library;
  pdfium::LoadCustomDocumentFn* load_custom_document;
  pdfium::GetLastErrorFn* get_last_error;
  pdfium::CloseDocumentFn* close_document;
  pdfium::GetFormTypeFn* get_form_type;
  pdfium::InitFormFillEnvironmentFn* init_form_fill_environment;
  pdfium::ExitFormFillEnvironmentFn* exit_form_fill_environment;
  pdfium::GetPageCountFn* get_page_count;
  pdfium::LoadPageFn* load_page;
  pdfium::ClosePageFn* close_page;
  pdfium::GetPageWidthFFn* get_page_width;
  pdfium::GetPageHeightFFn* get_page_height;
  pdfium::TextLoadPageFn* text_load_page;
  pdfium::TextGetBoundedTextFn* text_get_bounded_text;
  pdfium::TextClosePageFn* text_close_page;
  pdfium::PageCountObjectsFn* page_count_objects;
  pdfium::PageGetObjectFn* page_get_object;
  pdfium::PageObjGetTypeFn* page_obj_get_type;
  pdfium::PageObjGetRotatedBoundsFn* page_obj_get_rotated_bounds;
  pdfium::BitmapCreateExFn* bitmap_create_ex;
  pdfium::BitmapFillRectFn* bitmap_fill_rect;
  pdfium::RenderPageBitmapFn* render_page_bitmap;
  pdfium::FFLDrawFn* ffl_draw;
  pdfium::BitmapGetBufferFn* bitmap_get_buffer;
  pdfium::BitmapGetStrideFn* bitmap_get_stride;
  pdfium::BitmapGetWidthFn* bitmap_get_width;
  pdfium::BitmapGetHeightFn* bitmap_get_height;
  pdfium::BitmapDestroyFn* bitmap_destroy;
};

class PdfiumLibrary {
 public:
  // Loads `dir`/libpdfium.so (the bare name, found by the system's library search,
  // when `dir` is empty) with RTLD_NOW | RTLD_LOCAL. The error is the "missing" text:
  // "{library path} ({the loader's error})".
  [[nodiscard]] static std::expected<PdfiumLibrary, std::string> load(
      const std::filesystem::path& dir);

  const PdfiumFunctions& fn() const { return functions_; }

 private:
  struct Closer {
    void operator()(void* handle) const;
  };
  PdfiumLibrary(std::unique_ptr<void, Closer> handle, PdfiumFunctions functions)
      : handle_(std::move(handle)), functions_(functions) {}

  std::unique_ptr<void, Closer> handle_;
  PdfiumFunctions functions_;
};

}  // namespace tavro::pdf_child
