// Recognition over Tesseract: engine creation by language, the size limit, image
// decoding through Leptonica, and the text-line walk.
#include "platform/ocr/ocr.hpp"

#include <leptonica/allheaders.h>
#include <omp.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
#include <climits>
#include <mutex>

#include "platform/ocr/detail/image_header.hpp"

namespace tavro::platform {
namespace {

// Tesseract gives no reason of its own when recognition fails.
constexpr std::string_view RECOGNITION_FAILED_TEXT = "textigenkänningen misslyckades";

struct PixDeleter {
  void operator()(Pix* pix) const { pixDestroy(&pix); }
};
using PixPtr = std::unique_ptr<Pix, PixDeleter>;

bool too_large(std::uint32_t width, std::uint32_t height) {
  return width > OCR_MAX_IMAGE_DIMENSION || height > OCR_MAX_IMAGE_DIMENSION;
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view SPACE = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(SPACE);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(SPACE) - first + 1);
}

// A folder that can hold no language data, and a language that does not exist.
constexpr const char* NO_TESSDATA = "/dev/null";
constexpr const char* NO_LANGUAGE = "tavro-none";

// Tesseract hands parts of each line to a few OpenMP helper threads that spin between
// steps. They gain nothing, and with recognitions running side by side (one engine
// per thread) or a busy machine the spinning slows each page down many times over.
// The limit belongs to the calling thread, so it is set wherever recognition runs.
void recognize_on_this_thread_only() { omp_set_max_active_levels(0); }

}  // namespace

void quiet_ocr_diagnostics() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Leptonica reports damaged files on stderr unless told not to; the caller gets
    // the failure as a value instead.
    setMsgSeverity(L_SEVERITY_NONE);
    try {
      // Tesseract's notes (resolution guesses, missing files) would go to stderr. The
      // setting is process-wide whichever engine sets it, and the file it names is
      // opened on the first note written, unguarded; a load that must fail writes
      // one here, before any other thread can.
      tesseract::TessBaseAPI api;
      api.SetVariable("debug_file", "/dev/null");
      (void)api.Init(NO_TESSDATA, NO_LANGUAGE, tesseract::OEM_DEFAULT);
    } catch (...) {
      // Notes may then reach stderr; recognition itself is unaffected.
    }
  });
}

bool gif_within_decode_bound(std::span<const std::uint8_t> encoded) {
  const auto starts_with = [encoded](std::string_view magic) {
    return encoded.size() >= magic.size() &&
           std::equal(magic.begin(), magic.end(), encoded.begin());
  };
  if (!starts_with("GIF87a") && !starts_with("GIF89a")) return true;
  const auto size = detail::read_image_size(encoded);
  return !size || size->decoded_pixels <= MAX_DECODED_PIXELS;
}

std::string image_too_large_text() {
  return "bilden är för stor för textigenkänning (högst " +
         std::to_string(OCR_MAX_IMAGE_DIMENSION) + " pixlar per sida)";
}

struct OcrEngine::Impl {
  tesseract::TessBaseAPI api;
  std::string language;

  // The recognised lines of the image set on `api`.
  std::expected<std::string, std::string> read_lines() {
    recognize_on_this_thread_only();
    if (api.Recognize(nullptr) != 0) {
      api.Clear();
      return std::unexpected(std::string(RECOGNITION_FAILED_TEXT));
    }
    std::string text;
    std::unique_ptr<tesseract::ResultIterator> line(api.GetIterator());
    if (line) {
      do {
        const std::unique_ptr<char[]> utf8(line->GetUTF8Text(tesseract::RIL_TEXTLINE));
        const std::string_view trimmed = utf8 ? trim(utf8.get()) : std::string_view();
        if (trimmed.empty()) continue;
        if (!text.empty()) text += '\n';
        text += trimmed;
      } while (line->Next(tesseract::RIL_TEXTLINE));
    }
    line.reset();
    api.Clear();
    return text;
  }
};

OcrEngine::OcrEngine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
OcrEngine::OcrEngine(OcrEngine&&) noexcept = default;
OcrEngine& OcrEngine::operator=(OcrEngine&&) noexcept = default;
OcrEngine::~OcrEngine() = default;

const std::string& OcrEngine::language() const { return impl_->language; }

std::expected<std::string, std::string> OcrEngine::recognize(const OcrBitmap& bitmap) try {
  if (too_large(bitmap.width, bitmap.height)) return std::unexpected(image_too_large_text());
  if (bitmap.width == 0 || bitmap.height == 0) return std::string();
  const std::size_t row = std::size_t{bitmap.width} * 4;
  if (bitmap.stride < row || bitmap.stride > INT_MAX ||
      bitmap.pixels.size() < bitmap.stride * (bitmap.height - 1) + row) {
    return std::unexpected(std::string(IMAGE_DECODE_ERROR_TEXT));
  }
  impl_->api.SetImage(bitmap.pixels.data(), static_cast<int>(bitmap.width),
                      static_cast<int>(bitmap.height), 4, static_cast<int>(bitmap.stride));
  return impl_->read_lines();
} catch (...) {
  return std::unexpected(std::string(RECOGNITION_FAILED_TEXT));
}

std::expected<std::string, std::string> OcrEngine::recognize_image(
    std::span<const std::uint8_t> encoded) try {
  quiet_ocr_diagnostics();
  const auto size = detail::read_image_size(encoded);
  if (!size) return std::unexpected(std::string(IMAGE_DECODE_ERROR_TEXT));
  if (too_large(size->width, size->height) || size->decoded_pixels > MAX_DECODED_PIXELS) {
    return std::unexpected(image_too_large_text());
  }
  PixPtr pix{pixReadMem(encoded.data(), encoded.size())};
  if (!pix) return std::unexpected(std::string(IMAGE_DECODE_ERROR_TEXT));
  // The decoder has the last word on the size: a header may understate it.
  if (too_large(static_cast<std::uint32_t>(pixGetWidth(pix.get())),
                static_cast<std::uint32_t>(pixGetHeight(pix.get())))) {
    return std::unexpected(image_too_large_text());
  }
  impl_->api.SetImage(pix.get());
  return impl_->read_lines();
} catch (...) {
  return std::unexpected(std::string(RECOGNITION_FAILED_TEXT));
}

std::expected<OcrEngine, std::string> create_ocr_engine(const std::filesystem::path& tessdata,
                                                        std::span<const std::string> profile) try {
  quiet_ocr_diagnostics();
  const auto candidates = ocr_language_candidates(tessdata, profile);
  if (!candidates) return std::unexpected(ocr_languages_unsearched_text(candidates.error()));
  for (const auto& code : *candidates) {
    auto impl = std::make_unique<OcrEngine::Impl>();
    if (impl->api.Init(tessdata.c_str(), code.c_str(), tesseract::OEM_DEFAULT) == 0) {
      // The page's layout is analysed first, as a reader sees it: columns are read one
      // after another, and pictures (a photograph) give no text, where the library's
      // default, one uniform block of text, reads straight across the columns and
      // turns a picture's texture into words.
      impl->api.SetPageSegMode(tesseract::PSM_AUTO);
      impl->language = code;
      return OcrEngine(std::move(impl));
    }
  }
  return std::unexpected(std::string(OCR_NO_LANGUAGE_TEXT));
} catch (...) {
  return std::unexpected(std::string(OCR_NO_LANGUAGE_TEXT));
}

std::expected<OcrEngine, std::string> create_ocr_engine() {
  return create_ocr_engine(tessdata_dir(),
                           profile_ocr_languages(LocaleEnvironment::from_process()));
}

std::expected<std::string, std::string> recognize_bitmap(const OcrBitmap& bitmap) {
  auto engine = create_ocr_engine();
  if (!engine) return std::unexpected(std::move(engine).error());
  return engine->recognize(bitmap);
}

std::expected<std::string, std::string> recognize_image(std::span<const std::uint8_t> encoded) {
  quiet_ocr_diagnostics();
  // The picture is read before the engine is made, so a file that is no image says so
  // even where no language is installed.
  if (!detail::read_image_size(encoded)) {
    return std::unexpected(std::string(IMAGE_DECODE_ERROR_TEXT));
  }
  auto engine = create_ocr_engine();
  if (!engine) return std::unexpected(std::move(engine).error());
  return engine->recognize_image(encoded);
}

}  // namespace tavro::platform
