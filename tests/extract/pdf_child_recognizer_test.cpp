// The PDF child's recognition on worker threads: each page's text in its own slot
// whatever the number of workers, and pages without an engine left alone.
#include <cairo.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "core/extract/pdf_child/page_recognizer.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavro::pdf_child {
namespace {

using ::testing::Each;
using ::testing::Eq;

// One line of black text on white, as the renderer hands it over.
RgbaImage draw_line(const std::string& text) {
  constexpr int WIDTH = 900;
  constexpr int HEIGHT = 130;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, WIDTH, HEIGHT);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, 40);
  cairo_move_to(cr, 40, 80);
  cairo_show_text(cr, text.c_str());
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  // Grey pixels read the same in either byte order, so cairo's words are used as they are.
  RgbaImage image{
      WIDTH, HEIGHT, static_cast<std::size_t>(cairo_image_surface_get_stride(surface)), {}};
  const unsigned char* data = cairo_image_surface_get_data(surface);
  image.pixels.assign(data, data + image.stride * HEIGHT);
  cairo_surface_destroy(surface);
  return image;
}

// The results of recognising `lines` (slot i the line i; an empty line is never
// submitted) with `threads` workers.
std::vector<std::optional<std::string>> recognise(std::size_t threads,
                                                  const std::vector<std::string>& lines) {
  PageRecognizer recognizer(threads, lines.size() + 1);
  for (std::size_t slot = 0; slot < lines.size(); ++slot) {
    if (!lines[slot].empty()) recognizer.submit(slot, draw_line(lines[slot]));
  }
  // A slot past the end is ignored.
  recognizer.submit(lines.size() + 7, draw_line("utanför"));
  return recognizer.finish();
}

TEST(PageRecognizer, EachTextLandsInItsSlotWhateverTheWorkers) {
  const std::vector<std::string> lines = {
      "Första sidan läses", "Andra sidan läses", "",
      "Fjärde sidan läses", "Femte sidan läses", "Sjätte sidan läses"};
  std::vector<std::optional<std::string>> expected;
  for (const auto& line : lines) {
    expected.push_back(line.empty() ? std::nullopt : std::optional<std::string>(line));
  }
  expected.emplace_back();  // the slot never submitted

  // One worker is the serial order; more workers than pages, fewer, and as many.
  for (const std::size_t threads : {1u, 3u, 6u, 16u}) {
    SCOPED_TRACE(threads);
    EXPECT_EQ(recognise(threads, lines), expected);
  }
}

// Restores an environment variable when it goes away.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Standard error written to a file while the object lives.
class CapturedStderr {
 public:
  explicit CapturedStderr(std::filesystem::path file) : file_(std::move(file)) {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    std::FILE* f = std::fopen(file_.c_str(), "w");
    ::dup2(::fileno(f), STDERR_FILENO);
    std::fclose(f);
  }
  CapturedStderr(const CapturedStderr&) = delete;
  CapturedStderr& operator=(const CapturedStderr&) = delete;
  ~CapturedStderr() { restore(); }

  // What was written, standard error given back.
  std::string text() {
    restore();
    std::ifstream in(file_);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  std::filesystem::path file_;
  int saved_ = -1;
};

// Language data that fails to load: every worker's engine fails, side by side. The
// pages stay unrecognised, submitting never waits for a worker that is gone, and the
// failures reach no terminal.
TEST(PageRecognizer, WithoutAnEngineEveryPageKeepsItsOwnText) {
  testing::TempDir dir;
  std::ofstream(dir / "swe.traineddata") << "inga språkdata";
  const ScopedEnv prefix("TESSDATA_PREFIX", dir.path().string());

  CapturedStderr captured(dir / "stderr.txt");
  const auto results = recognise(4, {"Första", "Andra", "Tredje", "Fjärde", "Femte", "Sjätte"});
  EXPECT_EQ(captured.text(), "");
  EXPECT_EQ(results.size(), 7u);
  EXPECT_THAT(results, Each(Eq(std::nullopt)));
}

}  // namespace
}  // namespace tavro::pdf_child
