/*
 * Tests OCR language choice and text recognition. Pictures with known text are drawn at test time
 * with cairo and passed as raw RGBA bitmaps or encoded image files. Some files are re-encoded with
 * Leptonica, and some PNG and GIF headers are hand-built so that declared sizes can be checked
 * without decoding. Language tests pick candidates from a temporary tessdata folder and inject
 * failing file looks. The Recognition suite shares one engine, built once from the installed data,
 * across its tests.
 */
#include "platform/ocr/ocr.hpp"

#include <cairo.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <leptonica/allheaders.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "platform/ocr/detail/image_header.hpp"
#include "tests/support/descriptor_limit.hpp"
#include "tests/support/failing_looks.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavro::platform {
namespace {

using tavro::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Bytes = std::vector<std::uint8_t>;

// A picture of `lines` in black DejaVu Sans on white (or on nothing, when
// `transparent`), drawn at test time so the expected text is known exactly.
struct Drawing {
  // Pixel width of the picture; rgba holds width × height × 4 bytes with no row padding.
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Bytes rgba;  // 4 bytes a pixel: red, green, blue, alpha
  Bytes png;
};

// Used as cairo's PNG write callback: each chunk cairo emits is appended to the Bytes vector
// passed as the closure. It always reports success, so a write never aborts.
cairo_status_t append_png(void* closure, const unsigned char* data, unsigned int length) {
  auto* out = static_cast<Bytes*>(closure);
  out->insert(out->end(), data, data + length);
  return CAIRO_STATUS_SUCCESS;
}

// The surface's pixels and PNG; the surface is destroyed.
Drawing to_drawing(cairo_surface_t* surface) {
  // Flushing makes any pending drawing land in the pixel memory before it is read.
  cairo_surface_flush(surface);
  const int width = cairo_image_surface_get_width(surface);
  const int height = cairo_image_surface_get_height(surface);
  Drawing drawing{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), {}, {}};
  // Cairo keeps premultiplied native-endian ARGB words; text on white is opaque.
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  // An RGB24 surface leaves the top byte of each word undefined, so its alpha is forced to 255.
  const bool opaque = cairo_image_surface_get_format(surface) == CAIRO_FORMAT_RGB24;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint32_t pixel;
      // Each pixel is read as one 32-bit native-endian word. Bits 16–23 become red, 8–15 green,
      // 0–7 blue and 24–31 alpha, while a row starts at y × stride.
      std::memcpy(&pixel, data + y * stride + x * 4, 4);
      drawing.rgba.insert(drawing.rgba.end(), {static_cast<std::uint8_t>(pixel >> 16),
                                               static_cast<std::uint8_t>(pixel >> 8),
                                               static_cast<std::uint8_t>(pixel),
                                               opaque ? std::uint8_t{255}
                                                      : static_cast<std::uint8_t>(pixel >> 24)});
    }
  }
  // The PNG is written before the surface is destroyed. Callers must not use the surface after
  // this function returns.
  cairo_surface_write_to_png_stream(surface, append_png, &drawing.png);
  cairo_surface_destroy(surface);
  return drawing;
}

void show_lines(cairo_t* cr, const std::vector<std::string>& lines, double x, double y,
                double line_height) {
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, 40);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Each line's baseline lies line_height below the previous one, starting at y.
    cairo_move_to(cr, x, y + static_cast<double>(i) * line_height);
    cairo_show_text(cr, lines[i].c_str());
  }
}

Drawing draw_lines(const std::vector<std::string>& lines, bool transparent = false,
                   int width = 900) {
  constexpr int LINE_HEIGHT = 70;
  // A 70-pixel band per line plus 60 pixels of margin: three lines give a picture 270 pixels tall,
  // and no lines give a blank picture 60 pixels tall.
  const int height = static_cast<int>(lines.size()) * LINE_HEIGHT + 60;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cr = cairo_create(surface);
  // Without the white paint, the ARGB32 surface stays fully transparent around the text.
  if (!transparent) {
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
  }
  show_lines(cr, lines, 40, 70, LINE_HEIGHT);
  cairo_destroy(cr);
  return to_drawing(surface);
}

// A page of two columns side by side, a wide gutter between them, as a scanner sees a
// newspaper or a report.
Drawing draw_columns(const std::vector<std::string>& left, const std::vector<std::string>& right) {
  // The surface is RGB24, so the page is opaque. The right column starts at x = 800, leaving a
  // wide gutter after the left column's text.
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1500, 900);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  show_lines(cr, left, 40, 90, 60);
  show_lines(cr, right, 800, 90, 60);
  cairo_destroy(cr);
  return to_drawing(surface);
}

// Something like a landscape photograph: sky, sun, trees, and grass of a few thousand
// blots and strokes, with nothing written anywhere.
Drawing draw_photo() {
  constexpr int WIDTH = 1600;
  constexpr int HEIGHT = 1200;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, WIDTH, HEIGHT);
  cairo_t* cr = cairo_create(surface);
  cairo_pattern_t* land = cairo_pattern_create_linear(0, 0, 0, HEIGHT);
  cairo_pattern_add_color_stop_rgb(land, 0, 0.35, 0.55, 0.85);
  // The stops at 0.55 and 0.56 give an almost sharp horizon between the pale sky and the dark
  // grass.
  cairo_pattern_add_color_stop_rgb(land, 0.55, 0.85, 0.9, 0.95);
  cairo_pattern_add_color_stop_rgb(land, 0.56, 0.25, 0.45, 0.2);
  cairo_pattern_add_color_stop_rgb(land, 1, 0.1, 0.25, 0.08);
  cairo_set_source(cr, land);
  cairo_paint(cr);
  cairo_pattern_destroy(land);
  // A fixed seed draws the same photograph on every run, so the expected result stays stable.
  std::uint32_t seed = 12345;
  const auto random = [&seed] {
    seed = seed * 1664525U + 1013904223U;
    // The shift keeps the top 24 bits of the seed, and dividing by 2^24 = 16777216 yields a value
    // in [0, 1).
    return (seed >> 8) / 16777216.0;
  };
  for (int i = 0; i < 900; ++i) {
    const double x = random() * WIDTH;
    // Blots are scattered over the lower half of the picture only, where the grass lies.
    const double y = HEIGHT * (0.5 + random() * 0.5);
    const double r = 2 + random() * 14;
    cairo_set_source_rgba(cr, 0.1 + random() * 0.4, 0.25 + random() * 0.4, 0.05 + random() * 0.2,
                          0.7);
    cairo_arc(cr, x, y, r, 0, 2 * M_PI);
    cairo_fill(cr);
  }
  for (int i = 0; i < 600; ++i) {
    const double x = random() * WIDTH;
    const double y = HEIGHT * (0.55 + random() * 0.45);
    cairo_set_source_rgba(cr, 0.05, 0.15 + random() * 0.3, 0.05, 0.8);
    cairo_set_line_width(cr, 1 + random() * 2);
    cairo_move_to(cr, x, y);
    cairo_line_to(cr, x + (random() - 0.5) * 20, y - 10 - random() * 30);
    cairo_stroke(cr);
  }
  for (int t = 0; t < 7; ++t) {
    // Seven trees are spaced about 210 pixels apart, each jittered by up to 60 pixels, with trunks
    // rising from the horizon at 0.56 × HEIGHT.
    const double x = 150 + t * 210 + random() * 60;
    const double base = HEIGHT * 0.56;
    cairo_set_source_rgb(cr, 0.3, 0.2, 0.1);
    cairo_rectangle(cr, x - 8, base - 120, 16, 120);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 0.1, 0.35 + random() * 0.2, 0.1);
    cairo_arc(cr, x, base - 170, 70 + random() * 30, 0, 2 * M_PI);
    cairo_fill(cr);
  }
  cairo_set_source_rgba(cr, 1, 1, 0.85, 0.9);
  cairo_arc(cr, WIDTH * 0.8, HEIGHT * 0.15, 60, 0, 2 * M_PI);
  cairo_fill(cr);
  cairo_destroy(cr);
  return to_drawing(surface);
}

OcrBitmap bitmap_of(const Drawing& drawing) {
  // The rows are tightly packed, so the stride is width × 4; a 900-pixel-wide drawing gives 3600
  // bytes per row.
  return {drawing.width, drawing.height, std::size_t{drawing.width} * 4, drawing.rgba};
}

// Computes the reflected CRC-32 bit by bit, starting from all ones and inverting the result, as
// PNG chunk trailers require.
std::uint32_t crc32(const std::uint8_t* data, std::size_t length) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (std::size_t i = 0; i < length; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
  }
  return ~crc;
}

void put_be32(Bytes& out, std::uint32_t value) {
  // Writes the value big-endian, so 13 becomes the bytes 00 00 00 0D.
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// A PNG signature and header chunk declaring `width` × `height`, and no pixel data:
// decoding it would have to allocate the declared picture.
Bytes png_header_only(std::uint32_t width, std::uint32_t height) {
  Bytes png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // 13 is the length of the IHDR data: 4 bytes of width, 4 of height and 5 of format fields.
  put_be32(png, 13);
  // The offset marks the start of the chunk type, because the CRC covers the type and data but not
  // the length.
  const std::size_t chunk = png.size();
  png.insert(png.end(), {'I', 'H', 'D', 'R'});
  put_be32(png, width);
  put_be32(png, height);
  png.insert(png.end(), {8, 6, 0, 0, 0});  // 8-bit RGBA
  put_be32(png, crc32(png.data() + chunk, png.size() - chunk));
  // This is the zero length of the following IEND chunk; no image data chunk is written at all.
  put_be32(png, 0);
  png.insert(png.end(), {'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82});
  return png;
}

// A GIF with a small logical screen and one frame of each size given, in order; each
// frame's data is a stub, so only the headers tell the sizes.
Bytes gif_with_frames(std::initializer_list<std::pair<std::uint16_t, std::uint16_t>> frames) {
  // This is the GIF signature and the logical screen descriptor; the test only relies on the
  // screen being small.
  Bytes gif{'G', 'I', 'F', '8', '9', 'a', 4, 0, 4, 0, 0x80, 0, 0};
  gif.insert(gif.end(), {0, 0, 0, 255, 255, 255});  // two-colour global table
  for (const auto& [w, h] : frames) {
    gif.insert(gif.end(), {0x21, 0xF9, 4, 0, 0, 0, 0, 0});  // graphic control extension
    gif.insert(gif.end(),
               {0x2C, 0, 0, 0, 0, static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(w >> 8),
                static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(h >> 8), 0});
    gif.insert(gif.end(), {2, 2, 0x44, 0x01, 0});  // LZW code size, one sub-block, end
  }
  // The GIF trailer byte ends the file after the last frame.
  gif.push_back(0x3B);
  return gif;
}

// A GIF whose logical screen is small and whose second frame is `width` × `height`.
Bytes gif_with_frame(std::uint16_t width, std::uint16_t height) {
  // The first frame matches the screen, so only the second frame's header carries the large size.
  return gif_with_frames({{4, 4}, {width, height}});
}

// --- Language choice --------------------------------------------------------------

TEST(OcrLanguages, ProfileLanguagesComeFromTheLocaleVariablesInOrder) {
  // The four environment strings are given in the struct's order; the case names show the first is
  // the colon-separated list and the fourth is LANG.
  struct Case {
    const char* name;
    LocaleEnvironment environment;
    std::vector<std::string> expected;
  };
  // For "da:xx:da_DK" with "da_DK@euro", the result is: da gives dan, xx is unknown and dropped,
  // and both later Danish entries repeat dan and are dropped.
  const Case cases[] = {
      {"nothing set", {}, {}},
      {"LANG only", {"", "", "", "de_DE.UTF-8"}, {"deu"}},
      {"LANGUAGE list first",
       {"fi:nb_NO", "fr_FR.UTF-8", "", "de_DE"},
       {"fin", "nor", "fra", "deu"}},
      {"C and POSIX name no language", {"", "C", "POSIX", "C.UTF-8"}, {}},
      {"repeats and unknown codes dropped", {"da:xx:da_DK", "", "da_DK@euro", ""}, {"dan"}},
      {"letter case ignored", {"", "", "", "NL_nl"}, {"nld"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(profile_ocr_languages(c.environment), c.expected);
  }
}

class TessdataFolder : public ::testing::Test {
 protected:
  // Only the file name counts when choosing candidates, so the placeholder content is enough; a
  // real engine needs real data, as the symlink test below shows.
  void install(const std::string& code) { std::ofstream(dir_ / (code + ".traineddata")) << "data"; }
  TempDir dir_;
};

TEST_F(TessdataFolder, SwedishIsChosenOverEnglishAndProfileLanguages) {
  // Installed are deu, eng, swe and osd, with the profile asking for deu and eng. The expected
  // order is Swedish first, then English, then the remaining profile language. osd is never
  // listed.
  for (const char* code : {"deu", "eng", "swe", "osd"}) install(code);
  const std::vector<std::string> profile{"deu", "eng"};
  EXPECT_THAT(ocr_language_candidates(dir_.path(), profile).value(),
              ElementsAre("swe", "eng", "deu"));
}

TEST_F(TessdataFolder, ProfileLanguageIsUsedWhenNeitherSwedishNorEnglishIsInstalled) {
  // ita is in the profile but not installed, so it is skipped. deu and fra follow the profile's
  // order, not the folder's.
  for (const char* code : {"fra", "deu", "osd", "equ"}) install(code);
  const std::vector<std::string> profile{"ita", "deu", "fra"};
  EXPECT_THAT(ocr_language_candidates(dir_.path(), profile).value(), ElementsAre("deu", "fra"));
}

TEST_F(TessdataFolder, ScriptAndEquationDataAreNeverLanguages) {
  for (const char* code : {"osd", "equ"}) install(code);
  const std::vector<std::string> profile{"osd", "equ"};
  EXPECT_THAT(ocr_language_candidates(dir_.path(), profile).value(), IsEmpty());
}

// A data file whose look fails for its own sake is a language not there; one this
// process lacked the memory or descriptors to look at says nothing of it.
TEST_F(TessdataFolder, ALookThisProcessLackedTheResourcesForIsNoAnswer) {
  for (const char* code : {"swe", "eng", "deu"}) install(code);
  const std::vector<std::string> profile{"deu"};
  struct Case {
    int code;
    std::vector<std::string> languages;  // empty: fails with `code`
  };
  // Access, I/O and not-found failures on swe's data count as Swedish being absent, so eng and deu
  // remain. Memory and descriptor shortages fail the whole call with that same code.
  const Case cases[] = {
      {EACCES, {"eng", "deu"}},
      {EIO, {"eng", "deu"}},
      {ENOENT, {"eng", "deu"}},
      {ENOMEM, {}},
      {EMFILE, {}},
      {ENFILE, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // The injected failure lasts only while this object lives, so each case starts from a clean
    // state.
    tavro::testing::FailingLooks looks;
    looks.fail(dir_ / "swe.traineddata", c.code);
    const auto languages = ocr_language_candidates(dir_.path(), profile);
    if (c.languages.empty()) {
      ASSERT_FALSE(languages);
      EXPECT_EQ(languages.error().value(), c.code);
    } else {
      EXPECT_EQ(languages, c.languages);
    }
  }
  tavro::testing::FailingLooks looks;
  looks.fail(dir_ / "swe.traineddata", ENOMEM);
  // create_ocr_engine turns the same shortage into an error message instead of falling back to
  // another language.
  const auto engine = create_ocr_engine(dir_.path(), profile);
  ASSERT_FALSE(engine.has_value());
  EXPECT_EQ(engine.error(),
            "textigenkänningens språkdata kunde inte sökas: slut på minne (felkod 12)");
}

TEST_F(TessdataFolder, NoInstalledLanguageMeansNoEngine) {
  install("osd");
  const auto engine = create_ocr_engine(dir_.path(), std::vector<std::string>{"deu"});
  ASSERT_FALSE(engine.has_value());
  EXPECT_EQ(engine.error(), "inget igenkänningsspråk för OCR är installerat");
}

TEST_F(TessdataFolder, EngineIsMadeForTheProfileLanguage) {
  // English data under a German name stands in for a German installation.
  std::filesystem::create_symlink(tessdata_dir() / "eng.traineddata", dir_ / "deu.traineddata");
  auto engine = create_ocr_engine(dir_.path(), std::vector<std::string>{"deu"});
  ASSERT_TRUE(engine.has_value()) << engine.error();
  EXPECT_EQ(engine->language(), "deu");
  EXPECT_EQ(engine->recognize(bitmap_of(draw_lines({"Hello from the profile"}))),
            "Hello from the profile");
}

TEST(OcrLanguages, DataFolderIsTessdataPrefixUnlessEmpty) {
  // The variable is saved so it can be restored afterwards. If it was unset beforehand, the final
  // unsetenv already leaves it that way.
  const char* saved = std::getenv("TESSDATA_PREFIX");
  const std::optional<std::string> before =
      saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("TESSDATA_PREFIX", "/opt/tessdata", 1);
  EXPECT_EQ(tessdata_dir(), "/opt/tessdata");
  ::setenv("TESSDATA_PREFIX", "", 1);
  // An empty TESSDATA_PREFIX is treated as unset and falls back to the fixed system path.
  EXPECT_EQ(tessdata_dir(), "/usr/share/tesseract-ocr/5/tessdata");
  ::unsetenv("TESSDATA_PREFIX");
  EXPECT_EQ(tessdata_dir(), "/usr/share/tesseract-ocr/5/tessdata");
  if (before) ::setenv("TESSDATA_PREFIX", before->c_str(), 1);
}

// In a child that asks first in its process (no test above asks): the first look
// failing for a shortage answers no and is not kept, so the next call looks again.
TEST(OcrAvailability, AShortageAtTheFirstLookIsNotKeptForTheProcess) {
  const std::string report = tavro::testing::report_from_child(std::nullopt, [] {
    std::string answers;
    {
      tavro::testing::FailingLooks looks;
      looks.fail(tessdata_dir() / "swe.traineddata", ENOMEM);
      answers += ocr_available() ? "ja" : "nej";
    }
    answers += ocr_available() ? " ja" : " nej";
    return answers;
  });
  // "nej ja" shows that the failed first answer was not cached, because the second call looked
  // again and found the data.
  EXPECT_EQ(report, "nej ja");
}

TEST(OcrAvailability, FollowsTheInstalledSwedishData) {
  EXPECT_TRUE(ocr_available());
  auto engine = create_ocr_engine();
  ASSERT_TRUE(engine.has_value()) << engine.error();
  EXPECT_EQ(engine->language(), "swe");
}

// --- Recognition -------------------------------------------------------------------

class Recognition : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // One engine, built from the installed data, is shared by every test in the suite. The
    // matching teardown releases it.
    auto engine = create_ocr_engine();
    ASSERT_TRUE(engine.has_value()) << engine.error();
    engine_ = std::make_unique<OcrEngine>(std::move(*engine));
  }
  static void TearDownTestSuite() { engine_.reset(); }
  static std::unique_ptr<OcrEngine> engine_;
};
std::unique_ptr<OcrEngine> Recognition::engine_;

const std::vector<std::string> SWEDISH_LINES{"Blåbär och lingon växer", "Öppet på söndagar",
                                             "Älgen går över ängen"};
// The expected text joins the lines with a newline and has no trailing newline.
constexpr std::string_view SWEDISH_TEXT =
    "Blåbär och lingon växer\nÖppet på söndagar\nÄlgen går över ängen";

TEST_F(Recognition, SwedishImageIsReadExactly) {
  const Drawing drawing = draw_lines(SWEDISH_LINES);
  // The free functions are checked here on both an encoded PNG and a raw bitmap, while the other
  // tests use the shared engine.
  EXPECT_EQ(recognize_image(drawing.png), SWEDISH_TEXT);
  EXPECT_EQ(recognize_bitmap(bitmap_of(drawing)), SWEDISH_TEXT);
}

// The drawn PNG re-encoded by Leptonica in another file format.
Bytes reencoded(const Bytes& png, l_int32 format) {
  Pix* pix = pixReadMem(png.data(), png.size());
  l_uint8* data = nullptr;
  size_t size = 0;
  Bytes out;
  // An empty result means Leptonica could not decode the PNG or encode the target format. The test
  // below asserts on non-empty, so a missing codec fails visibly instead of producing wrong text.
  if (pix != nullptr && pixWriteMem(&data, &size, pix, format) == 0) out.assign(data, data + size);
  lept_free(data);
  pixDestroy(&pix);
  return out;
}

TEST_F(Recognition, EveryImageFileFormatIsRead) {
  const Bytes png = draw_lines({"Fakturan är betald"}).png;
  struct Case {
    const char* name;
    l_int32 format;
  };
  const Case cases[] = {
      {"tiff", IFF_TIFF_LZW}, {"gif", IFF_GIF}, {"jpeg", IFF_JFIF_JPEG}, {"bmp", IFF_BMP}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes encoded = reencoded(png, c.format);
    ASSERT_FALSE(encoded.empty());
    EXPECT_EQ(engine_->recognize_image(encoded), "Fakturan är betald");
  }
}

TEST_F(Recognition, TransparentBackgroundCountsAsWhite) {
  // The text is drawn on a fully transparent ARGB32 surface, so every non-text pixel has alpha 0.
  EXPECT_EQ(engine_->recognize_image(draw_lines({"Räksmörgås"}, true).png), "Räksmörgås");
}

TEST_F(Recognition, PictureWithoutTextGivesTheEmptyText) {
  // No lines gives a blank 900 × 60 picture, which must yield the empty string rather than an
  // error.
  EXPECT_EQ(engine_->recognize_image(draw_lines({}).png), "");
}

// The page's layout is analysed before its text is read: a photograph has no words,
// and two columns are read one after the other, not line by line across the gutter.
TEST_F(Recognition, APhotographGivesNoWords) {
  const Drawing photo = draw_photo();
  EXPECT_EQ(engine_->recognize(bitmap_of(photo)), "");
  EXPECT_EQ(engine_->recognize_image(photo.png), "");
}

TEST_F(Recognition, TwoColumnsAreReadOneAfterTheOther) {
  const std::vector<std::string> left = {"Blåbär och lingon", "växer i skogen", "om hösten när",
                                         "dagarna blir", "kortare och", "nätterna kalla"};
  const std::vector<std::string> right = {"Älgen går över", "ängen vid sjön", "varje kväll",
                                          "och räven följer", "efter i diket", "längs vägen"};
  std::string text;
  for (const auto& line : left) text += line + "\n";
  for (const auto& line : right) text += line + "\n";
  // This drops the newline after the last right-hand line, matching the recognizer's output, which
  // has no trailing newline.
  text.pop_back();
  const Drawing page = draw_columns(left, right);
  // value_or turns an error into text that can never match, so a failure shows up as a mismatch
  // rather than an exception.
  EXPECT_EQ(engine_->recognize(bitmap_of(page)).value_or("(fel)"), text);
  EXPECT_EQ(engine_->recognize_image(page.png).value_or("(fel)"), text);
}

TEST_F(Recognition, RowsWiderThanThePixelsAreRead) {
  const Drawing drawing = draw_lines({"Kvitto"});
  // Each row gets 32 bytes of zero padding. For the default 900-pixel width that is 3632 bytes per
  // row instead of 3600, and height 1 × 70 + 60 = 130 rows.
  const std::size_t stride = std::size_t{drawing.width} * 4 + 32;
  Bytes padded(stride * drawing.height, 0);
  for (std::uint32_t y = 0; y < drawing.height; ++y) {
    // Row y's pixels are copied from offset y × width × 4 in the packed buffer to offset y ×
    // stride in the padded one.
    std::copy_n(drawing.rgba.begin() + y * drawing.width * 4, drawing.width * 4,
                padded.begin() + y * stride);
  }
  EXPECT_EQ(engine_->recognize({drawing.width, drawing.height, stride, padded}), "Kvitto");
}

// The threads of this process, as the kernel lists them.
std::size_t thread_count() {
  std::size_t count = 0;
  // Each entry under /proc/self/task is one thread of this process; this path is specific to
  // Linux.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++count;
  }
  return count;
}

TEST_F(Recognition, RunsOnTheCallingThreadAlone) {
  // Helper threads of the recognizer spin at every step; with recognitions running side
  // by side or a busy machine they slow each page down many times over.
  const Drawing drawing = draw_lines({"Tre rader text", "på en enda tråd"});
  std::size_t before = 0;
  std::size_t after = 0;
  std::expected<std::string, std::string> text;
  // Recognition runs on a fresh thread so the counts before and after bracket just this call.
  // Equal counts show that no extra threads were left running.
  std::thread worker([&] {
    before = thread_count();
    text = engine_->recognize(bitmap_of(drawing));
    after = thread_count();
  });
  worker.join();
  EXPECT_EQ(text, "Tre rader text\npå en enda tråd");
  EXPECT_EQ(after, before);
}

TEST_F(Recognition, OversizedPicturesAreRefused) {
  const std::string too_large =
      "bilden är för stor för textigenkänning (högst 10000 pixlar per sida)";
  // 10001 × 4 bytes serves both shapes: one row of 10001 pixels with a 40004-byte stride, and
  // 10001 rows of one pixel with a 4-byte stride.
  const Bytes pixels(std::size_t{10001} * 4, 255);
  EXPECT_EQ(engine_->recognize({10001, 1, 10001 * 4, pixels}), std::unexpected(too_large));
  EXPECT_EQ(engine_->recognize({1, 10001, 4, pixels}), std::unexpected(too_large));
  // Declared sizes are refused from the header, before the picture is allocated.
  EXPECT_EQ(recognize_image(png_header_only(30000, 30000)), std::unexpected(too_large));
  EXPECT_EQ(engine_->recognize_image(png_header_only(10001, 1)), std::unexpected(too_large));
  // The screen is 4 × 4 but the second frame is 20000 tall, so the check must read the frame
  // headers, not just the screen.
  EXPECT_EQ(engine_->recognize_image(gif_with_frame(4, 20000)), std::unexpected(too_large));
}

TEST_F(Recognition, UndecodableImagesGiveTheDecodeText) {
  const std::string decode_error =
      "bilden kunde inte läsas (format som inte stöds eller skadad fil)";
  const Bytes png = draw_lines({"Trasig"}).png;
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // "header without pixels" declares only 40 × 40, which is within the limit, so it fails at
  // decoding rather than at the size check.
  const Case cases[] = {
      {"empty", {}},
      {"text", {'h', 'e', 'j', '\n'}},
      {"truncated PNG",
       Bytes(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(png.size() / 2))},
      {"header without pixels", png_header_only(40, 40)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(recognize_image(c.bytes), std::unexpected(decode_error));
    EXPECT_EQ(engine_->recognize_image(c.bytes), std::unexpected(decode_error));
  }
}

// Every frame within the side limit, yet together more than one largest picture: the
// decoder would keep them all, so the file is refused before it is decoded.
TEST_F(Recognition, AnimatedGifIsBoundedInItsTotalArea) {
  const std::string too_large =
      "bilden är för stor för textigenkänning (högst 10000 pixlar per sida)";
  // Each frame is 6000 × 6000 = 36 million pixels, and three frames make 108 million, above the
  // 10000 × 10000 = 100 million allowed.
  const Bytes frames = gif_with_frames({{6000, 6000}, {6000, 6000}, {6000, 6000}});
  EXPECT_EQ(engine_->recognize_image(frames), std::unexpected(too_large));
  EXPECT_EQ(recognize_image(frames), std::unexpected(too_large));
}

TEST(ImageHeader, GifDecodeBoundCountsEveryFrame) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool within;
  };
  // The bound is inclusive: one 10000 × 10000 frame passes and one extra pixel fails. Input that
  // is not a GIF, or a GIF cut after the screen, is passed through as within bound.
  const Case cases[] = {
      {"one frame of the largest area", gif_with_frames({{10000, 10000}}), true},
      {"a tiny frame more", gif_with_frames({{10000, 10000}, {1, 1}}), false},
      {"three frames within their sides",
       gif_with_frames({{6000, 6000}, {6000, 6000}, {6000, 6000}}), false},
      {"small animation", gif_with_frames({{300, 200}, {300, 200}, {300, 200}}), true},
      {"not a GIF", png_header_only(30000, 30000), true},
      {"cut after the screen", Bytes{'G', 'I', 'F', '8', '9', 'a', 4, 0}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(gif_within_decode_bound(c.bytes), c.within);
  }
}

TEST(ImageHeader, GifSizeIsTheLargestOfScreenAndFrames) {
  // The screen is 4 × 4 and the frames are 4 × 4 and 300 × 7; each dimension takes the largest
  // value seen, giving 300 × 7.
  const auto size = detail::read_image_size(gif_with_frame(300, 7));
  ASSERT_TRUE(size.has_value());
  EXPECT_EQ(size->width, 300u);
  EXPECT_EQ(size->height, 7u);
  const Bytes cut{'G', 'I', 'F', '8', '9', 'a', 4, 0};
  EXPECT_FALSE(detail::read_image_size(cut).has_value());
}

}  // namespace
}  // namespace tavro::platform
