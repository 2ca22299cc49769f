// Text recognition in pictures, over Tesseract 5 with Leptonica decoding the image
// files. Used by the PDF child process (rendered pages and image files) and, for the
// availability test only, by the main process.
//
// Layout: the page is segmented automatically (columns read one after another, pictures
// left out), as a reader sees it.
//
// Language: the engine is made for Swedish ("swe") when its data file is installed,
// else English ("eng"), else the first of the user's profile languages (LANGUAGE,
// LC_ALL, LC_MESSAGES, LANG) whose data file is installed. The data files are looked
// up in $TESSDATA_PREFIX when that is set and not empty, else in the system's folder.
//
// Threads: an OcrEngine belongs to one thread at a time; make one per thread to
// recognise in parallel, on those threads themselves if need be (call
// quiet_ocr_diagnostics before starting them). The free functions may be called from
// any thread; each recognising one makes and drops its own engine (about 150 ms). Failures are
// Swedish texts meant for the user; nothing here writes to the terminal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tavro::platform {

// The longest image side we recognise (Tesseract itself refuses 32 768 and more).
inline constexpr std::uint32_t OCR_MAX_IMAGE_DIMENSION = 10000;
// The most pixels one image may decode to, all frames of an animated GIF together: the
// area of the largest single picture we take. Each frame within the side limit is not
// enough, as a small file can hold thousands of large frames and the GIF decoder
// keeps every one of them.
inline constexpr std::uint64_t MAX_DECODED_PIXELS =
    std::uint64_t{OCR_MAX_IMAGE_DIMENSION} * OCR_MAX_IMAGE_DIMENSION;

inline constexpr std::string_view OCR_NO_LANGUAGE_TEXT =
    "inget igenkänningsspråk för OCR är installerat";
inline constexpr std::string_view IMAGE_DECODE_ERROR_TEXT =
    "bilden kunde inte läsas (format som inte stöds eller skadad fil)";
// "bilden är för stor för textigenkänning (högst 10000 pixlar per sida)"
std::string image_too_large_text();

// The locale variables that name the user's languages, as read from the environment
// (an unset variable is the empty text).
struct LocaleEnvironment {
  std::string language;  // LANGUAGE: a colon-separated list
  std::string lc_all;
  std::string lc_messages;
  std::string lang;

  static LocaleEnvironment from_process();
};

// False for a GIF whose frames together declare more than MAX_DECODED_PIXELS; true
// for anything else, an unreadable file included (its decoder refuses it). Read from
// the headers alone; what hands an image to a decoder elsewhere (the vision model)
// asks this first.
bool gif_within_decode_bound(std::span<const std::uint8_t> encoded);

// The folder of the language data files: $TESSDATA_PREFIX, else the system's.
std::filesystem::path tessdata_dir();

// The user's profile languages as Tesseract codes, in the order of the variables,
// without repeats. Values C and POSIX, and languages without a Tesseract code, are
// skipped.
std::vector<std::string> profile_ocr_languages(const LocaleEnvironment& environment);

// The languages an engine may be made for, best first: "swe", "eng", then the
// profile languages; only those with a data file in `tessdata`. Never the script and
// equation data ("osd", "equ"). A look at a data file that fails for its own reasons
// (rights, its drive) leaves that language out; one this process lacked the memory or
// descriptors for says nothing of the file and is the error.
[[nodiscard]] std::expected<std::vector<std::string>, std::error_code> ocr_language_candidates(
    const std::filesystem::path& tessdata, std::span<const std::string> profile);
// "textigenkänningens språkdata kunde inte sökas: slut på minne (felkod 12)": an
// engine not made because the language data could not be looked for.
std::string ocr_languages_unsearched_text(const std::error_code& error);

// Switches the recognition libraries' process-wide diagnostics off: Tesseract's debug
// output goes to /dev/null (its file opened here, by one failed load, as Tesseract
// opens it unguarded on its first message) and Leptonica reports nothing. Done once
// per process, whichever thread calls first; later calls return at once. Making an
// engine calls it too; a caller that starts threads which make engines calls it
// before them, so that the engines are made side by side without touching state
// another thread reads.
void quiet_ocr_diagnostics();

// Whether an engine can be made with the process's language data and locale. Kept for
// the process once a look answered: the state snapshot and every store opening ask. A
// look this process lacked the memory or descriptors for is that error, kept for
// nothing: the next call looks again.
[[nodiscard]] std::expected<bool, std::error_code> look_for_ocr();
// look_for_ocr with a look that could not be made answering false.
bool ocr_available();

// A picture in memory: 4 bytes a pixel in the order red, green, blue, alpha, rows top
// first, `stride` bytes from one row to the next. The pixels are borrowed.
struct OcrBitmap {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t stride = 0;
  std::span<const std::uint8_t> pixels;
};

class OcrEngine {
 public:
  OcrEngine(OcrEngine&&) noexcept;
  OcrEngine& operator=(OcrEngine&&) noexcept;
  OcrEngine(const OcrEngine&) = delete;
  OcrEngine& operator=(const OcrEngine&) = delete;
  ~OcrEngine();

  // The Tesseract code of the language the engine reads ("swe", "eng", ...).
  const std::string& language() const;

  // The recognised lines, each trimmed, empty ones left out, joined with "\n" (no
  // line feed at the end); a picture without text gives the empty text. A side over
  // OCR_MAX_IMAGE_DIMENSION is refused with image_too_large_text().
  [[nodiscard]] std::expected<std::string, std::string> recognize(const OcrBitmap& bitmap);
  // The same for an encoded image file (PNG, JPEG, GIF, BMP, TIFF, WebP, PNM). Its
  // header is read before anything is decoded, so a declared size over the limit (a
  // side, or the frames of a GIF together over MAX_DECODED_PIXELS) is refused with
  // image_too_large_text() without allocating the picture; an unreadable file gives
  // IMAGE_DECODE_ERROR_TEXT.
  [[nodiscard]] std::expected<std::string, std::string> recognize_image(
      std::span<const std::uint8_t> encoded);

 private:
  struct Impl;
  friend std::expected<OcrEngine, std::string> create_ocr_engine(
      const std::filesystem::path& tessdata, std::span<const std::string> profile);
  explicit OcrEngine(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// An engine for the first candidate language that loads; OCR_NO_LANGUAGE_TEXT when
// none does, ocr_languages_unsearched_text when the candidates could not be looked for.
[[nodiscard]] std::expected<OcrEngine, std::string> create_ocr_engine(
    const std::filesystem::path& tessdata, std::span<const std::string> profile);
// The same with the process's data folder and locale.
[[nodiscard]] std::expected<OcrEngine, std::string> create_ocr_engine();

// One-shot forms: make an engine, recognise, drop it. An undecodable image is
// reported before a missing language, as the image is read first.
[[nodiscard]] std::expected<std::string, std::string> recognize_bitmap(const OcrBitmap& bitmap);
[[nodiscard]] std::expected<std::string, std::string> recognize_image(
    std::span<const std::uint8_t> encoded);

}  // namespace tavro::platform
