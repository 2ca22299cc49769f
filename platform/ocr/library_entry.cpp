// The table `libtavro_ocr.so` exports (detail/ocr_library.hpp), over the real recognition.
#include "platform/ocr/detail/ocr_library.hpp"

namespace tavro::platform::detail {
namespace {

// Turns the opaque address the table's functions receive back into an OcrEngine; only addresses
// made by create_engine are valid here.
OcrEngine& engine_at(void* engine) { return *static_cast<OcrEngine*>(engine); }

// The lambdas capture nothing, so each converts to the plain function pointer its field expects,
// and the table can be a constant.
const OcrLibrary TABLE{
    .quiet_diagnostics = [] { quiet_ocr_diagnostics(); },
    .create_engine = [](const std::filesystem::path& tessdata, std::span<const std::string> profile)
        -> std::expected<void*, std::string> {
      auto engine = create_ocr_engine(tessdata, profile);
      if (!engine) return std::unexpected(std::move(engine).error());
      // The engine is moved to the heap so that only its address crosses the library boundary as
      // void*; destroy_engine deletes it.
      return new OcrEngine(std::move(*engine));
    },
    .destroy_engine = [](void* engine) { delete static_cast<OcrEngine*>(engine); },
    .language = [](const void* engine) -> const std::string& {
      return static_cast<const OcrEngine*>(engine)->language();
    },
    .recognize = [](void* engine, const OcrBitmap& bitmap) {
      return engine_at(engine).recognize(bitmap);
    },
    .recognize_image = [](void* engine, std::span<const std::uint8_t> encoded) {
      return engine_at(engine).recognize_image(encoded);
    },
    .recognize_bitmap_once = [](const OcrBitmap& bitmap) { return recognize_bitmap(bitmap); },
    .recognize_image_once = [](std::span<const std::uint8_t> encoded) {
      return recognize_image(encoded);
    },
};

}  // namespace
}  // namespace tavro::platform::detail

// extern "C" and default visibility keep this name unmangled and exported, so dlsym finds it by
// OCR_LIBRARY_ENTRY; the returned table lives as long as the library stays loaded.
extern "C" __attribute__((visibility("default"))) const tavro::platform::detail::OcrLibrary*
tavro_ocr_library() {
  return &tavro::platform::detail::TABLE;
}
