// ocr.hpp for the program itself: recognition from `libtavro_ocr.so` beside the
// executable, opened the first time it is needed (detail/ocr_library.hpp). A library that
// cannot be opened makes every engine fail with a Swedish text; the PDF child then
// keeps each page's own text, and image mode reports it.
#include <dlfcn.h>

#include <mutex>

#include "platform/fs/known_folders.hpp"
#include "platform/ocr/detail/ocr_library.hpp"

namespace tavro::platform {
namespace {

struct Loaded {
  const detail::OcrLibrary* library = nullptr;
  std::string error;
};

// The library is opened at most once per process through call_once, whichever thread asks first. A
// failure is kept too: library stays null, error holds the text, and later calls get that same
// failure without trying again.
const Loaded& loaded() {
  static Loaded result;
  static std::once_flag once;
  std::call_once(once, [] {
    const auto dir = program_dir();
    if (!dir) {
      result.error = "textigenkänningen kunde inte läsas in (programmets mapp hittades inte)";
      return;
    }
    const auto path = *dir / detail::OCR_LIBRARY_NAME;
    // Kept open for the rest of the process: engines and their threads live in it.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    using Entry = const detail::OcrLibrary* (*)();
    // dlsym is called only with a handle, so a null entry covers both a failed open and a missing
    // symbol; dlerror then gives the latest cause.
    auto* entry =
        handle != nullptr ? reinterpret_cast<Entry>(::dlsym(handle, detail::OCR_LIBRARY_ENTRY))
                          : nullptr;
    if (entry == nullptr) {
      const char* cause = ::dlerror();
      result.error = "textigenkänningen kunde inte läsas in (" + path.string() + ": " +
                     (cause != nullptr ? cause : "okänt fel") + ")";
      return;
    }
    result.library = entry();
  });
  return result;
}

}  // namespace

// Pairs the library's table with one engine address; the destructor hands the engine back to the
// library. Copying is deleted so no engine is destroyed twice.
struct OcrEngine::Impl {
  const detail::OcrLibrary* library = nullptr;
  void* engine = nullptr;

  Impl(const detail::OcrLibrary* from, void* made) : library(from), engine(made) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() { library->destroy_engine(engine); }
};

// When the library could not be opened this does nothing.
void quiet_ocr_diagnostics() {
  if (const auto* library = loaded().library) library->quiet_diagnostics();
}

// These are defined here, where Impl is complete, because destroying impl_ needs Impl's
// destructor.
OcrEngine::OcrEngine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
OcrEngine::OcrEngine(OcrEngine&&) noexcept = default;
OcrEngine& OcrEngine::operator=(OcrEngine&&) noexcept = default;
OcrEngine::~OcrEngine() = default;

// The reference points into the engine inside the library and is valid only while this OcrEngine
// lives.
const std::string& OcrEngine::language() const {
  return impl_->library->language(impl_->engine);
}

std::expected<std::string, std::string> OcrEngine::recognize(const OcrBitmap& bitmap) {
  return impl_->library->recognize(impl_->engine, bitmap);
}

std::expected<std::string, std::string> OcrEngine::recognize_image(
    std::span<const std::uint8_t> encoded) {
  return impl_->library->recognize_image(impl_->engine, encoded);
}

std::expected<OcrEngine, std::string> create_ocr_engine(const std::filesystem::path& tessdata,
                                                        std::span<const std::string> profile) {
  const auto& from = loaded();
  // Every engine creation after a failed open returns the same kept error text.
  if (from.library == nullptr) return std::unexpected(from.error);
  auto made = from.library->create_engine(tessdata, profile);
  if (!made) return std::unexpected(std::move(made).error());
  // If allocating Impl throws, the engine the library just made would be lost; it is destroyed
  // before the exception is rethrown.
  try {
    return OcrEngine(std::make_unique<OcrEngine::Impl>(from.library, *made));
  } catch (...) {
    from.library->destroy_engine(*made);
    throw;
  }
}

std::expected<OcrEngine, std::string> create_ocr_engine() {
  return create_ocr_engine(tessdata_dir(),
                           profile_ocr_languages(LocaleEnvironment::from_process()));
}

// The one-shot forms call the library's own once functions, so the library makes and drops the
// engine itself.
std::expected<std::string, std::string> recognize_bitmap(const OcrBitmap& bitmap) {
  const auto& from = loaded();
  if (from.library == nullptr) return std::unexpected(from.error);
  return from.library->recognize_bitmap_once(bitmap);
}

std::expected<std::string, std::string> recognize_image(std::span<const std::uint8_t> encoded) {
  const auto& from = loaded();
  if (from.library == nullptr) return std::unexpected(from.error);
  return from.library->recognize_image_once(encoded);
}

}  // namespace tavro::platform
