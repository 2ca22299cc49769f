// Text recognition as a library of the program, `libtavro_ocr.so` beside the executable,
// for the PDF child: it links Tesseract and Leptonica (and what they pull in), which
// would otherwise be loaded at every child's start although most PDFs need no
// recognition. The program links `loader.cpp` in place of `ocr.cpp`: the same
// interface (ocr.hpp), the library opened on first use. The two are built together, so
// the table is plain C++; only its getter has an unmangled name.
//
// Threads: the table's functions behave as their counterparts in ocr.hpp.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

#include "platform/ocr/ocr.hpp"

namespace tavro::platform::detail {

inline constexpr const char* OCR_LIBRARY_NAME = "libtavro_ocr.so";
inline constexpr const char* OCR_LIBRARY_ENTRY = "tavro_ocr_library";

// ocr.hpp's functions over an engine held by address (an OcrEngine of the library).
struct OcrLibrary {
  void (*quiet_diagnostics)();
  std::expected<void*, std::string> (*create_engine)(const std::filesystem::path& tessdata,
                                                     std::span<const std::string> profile);
  void (*destroy_engine)(void* engine);
  const std::string& (*language)(const void* engine);
  std::expected<std::string, std::string> (*recognize)(void* engine, const OcrBitmap& bitmap);
  std::expected<std::string, std::string> (*recognize_image)(
      void* engine, std::span<const std::uint8_t> encoded);
  std::expected<std::string, std::string> (*recognize_bitmap_once)(const OcrBitmap& bitmap);
  std::expected<std::string, std::string> (*recognize_image_once)(
      std::span<const std::uint8_t> encoded);
};

}  // namespace tavro::platform::detail
