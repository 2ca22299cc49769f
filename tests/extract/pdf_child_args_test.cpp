// The PDF child's pure parts: its command line, the render sizes, the text decoding
// and the answer lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <limits>

#include "core/extract/pdf_child/answer.hpp"
#include "core/extract/pdf_child/child_args.hpp"
#include "core/extract/pdf_child/pdf_mode.hpp"
#include "core/extract/pdf_child/render.hpp"

namespace tavro::pdf_child {
namespace {

// Each row gives the arguments, whether is_usable accepts them, and the fields parse_child_args
// fills. The two checks are separate because a field can be filled while the request is still
// refused: "a.pdf" alone sets pdf_path but has no engine folder.
TEST(PdfChildArgs, ParsesByTheRules) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool usable;
    std::optional<std::string> pdf, dir, image;
    bool ocr, visuals;
  };
  // A single empty optional, so each row can write an absent field as none.
  const std::optional<std::string> none;
  // The rows show the parsing rules. The word after --pdfium-dir is the folder even when it looks
  // like an option. A trailing --pdfium-dir with no word after it clears an earlier folder. The
  // first positional, even an unknown "--OCR", becomes the PDF. --ocr-image makes the request
  // usable without any engine folder.
  const Case cases[] = {
      {"no arguments", {}, false, none, none, none, false, false},
      {"pdf without engine folder", {"a.pdf"}, false, "a.pdf", none, none, false, false},
      {"engine folder as the last argument",
       {"a.pdf", "--pdfium-dir"},
       false,
       "a.pdf",
       none,
       none,
       false,
       false},
      {"last engine folder unsets an earlier one",
       {"a.pdf", "--pdfium-dir", "d", "--pdfium-dir"},
       false,
       "a.pdf",
       none,
       none,
       false,
       false},
      {"full PDF request",
       {"a.pdf", "--pdfium-dir", "d", "--ocr", "--visuals"},
       true,
       "a.pdf",
       "d",
       none,
       true,
       true},
      {"option taken as the folder",
       {"a.pdf", "--pdfium-dir", "--ocr"},
       true,
       "a.pdf",
       "--ocr",
       none,
       false,
       false},
      {"repeated folder keeps the last",
       {"--pdfium-dir", "d1", "a.pdf", "--pdfium-dir", "d2"},
       true,
       "a.pdf",
       "d2",
       none,
       false,
       false},
      {"later positionals and unknown options",
       {"--OCR", "a.pdf", "--pdfium-dir", "d"},
       true,
       "--OCR",
       "d",
       none,
       false,
       false},
      {"image mode wins over a PDF",
       {"--ocr-image", "b.png", "a.pdf"},
       true,
       "a.pdf",
       none,
       "b.png",
       false,
       false},
      {"image option as the last argument", {"--ocr-image"}, false, none, none, none, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_child_args(c.args);
    EXPECT_EQ(is_usable(c.args, parsed), c.usable);
    // Turns the parsed paths into strings so they compare directly with the table's expected
    // strings.
    const auto text = [](const std::optional<std::filesystem::path>& p) {
      return p ? std::optional<std::string>(p->string()) : std::nullopt;
    };
    EXPECT_EQ(text(parsed.pdf_path), c.pdf);
    EXPECT_EQ(text(parsed.pdfium_dir), c.dir);
    EXPECT_EQ(text(parsed.image_path), c.image);
    EXPECT_EQ(parsed.do_ocr, c.ocr);
    EXPECT_EQ(parsed.do_visuals, c.visuals);
  }
}

// The expected sizes fit the page inside 2000 by 2800 pixels for OCR and 1400 by 2000 for page
// images, keeping its proportions and rounding to the nearest pixel. For A4 595 by 842, OCR is
// bound by height: 2800 / 842 × 595 ≈ 1978.6, which becomes 1979.
TEST(PdfChildRender, SizesKeepProportionsWithinTheLimits) {
  struct Case {
    float width, height;
    PixelSize ocr, image;
  };
  const Case cases[] = {
      {612, 792, {2000, 2588}, {1400, 1812}},
      {595, 842, {1979, 2800}, {1400, 1981}},
      {842, 595, {2000, 1413}, {1400, 989}},
      {612, 1008, {1700, 2800}, {1214, 2000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    EXPECT_EQ(render_size(c.width, c.height, OCR_RENDER), c.ocr);
    EXPECT_EQ(render_size(c.width, c.height, PAGE_IMAGE_RENDER), c.image);
  }
}

TEST(PdfChildRender, DegeneratePagesAreNotRendered) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::pair<float, float> pages[] = {
      {0, 842},
      {595, 0},
      {-595, 842},
      {595, -842},
      {inf, 842},
      {595, nan},
      // A page so narrow or so flat that one side would be under a pixel.
      {1, 100000},
      {100000, 0.1F},
      {std::numeric_limits<float>::denorm_min(), 842},
  };
  for (const auto& [w, h] : pages) {
    SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
    EXPECT_EQ(render_size(w, h, OCR_RENDER), std::nullopt);
  }
}

TEST(PdfChildText, Utf16IsDecodedStrictly) {
  EXPECT_EQ(utf16_to_utf8(u"Sida \u00e5\r\n\U0001F600"), "Sida å\r\n\xF0\x9F\x98\x80");
  // Trailing NUL code units are dropped rather than written out as zero bytes.
  EXPECT_EQ(utf16_to_utf8(std::u16string(u"text\0\0", 6)), "text");
  // A lone surrogate, high here and low on the next line, empties the whole result instead of
  // being replaced.
  EXPECT_EQ(utf16_to_utf8(std::u16string(1, char16_t{0xD800}) + u"x"), "");
  EXPECT_EQ(utf16_to_utf8(u"x" + std::u16string(1, char16_t{0xDC00})), "");
  EXPECT_EQ(utf16_to_utf8(u""), "");
}

// The expectations show the answer format: keys in alphabetical order, no spaces, one trailing
// newline, and each invalid byte such as 0xFF or a Latin-1 0xE4 replaced by U+FFFD. PNG bytes are
// base64, so 0x89 0x50 becomes "iVA=". A password failure carries an empty error text.
TEST(PdfChildAnswer, LinesAreCompactSortedAndValidUtf8) {
  PdfAnswer answer;
  answer.pages = {"ett \"citat\"\n", std::string("trasig \xff bit")};
  answer.ocr_pages = {2};
  answer.visuals.push_back(PageImage{1, Bytes{0x89, 0x50}});
  EXPECT_EQ(pdf_answer_line(answer),
            "{\"ocr\":[2],\"pages\":[\"ett \\\"citat\\\"\\n\",\"trasig \xEF\xBF\xBD bit\"],"
            "\"visuals\":[{\"page\":1,\"png\":\"iVA=\"}]}\n");
  EXPECT_EQ(pdf_answer_line({}), "{\"ocr\":[],\"pages\":[],\"visuals\":[]}\n");
  EXPECT_EQ(failure_answer_line(PdfError{PdfError::Password{}}),
            "{\"error\":\"\",\"kind\":\"password\"}\n");
  EXPECT_EQ(failure_answer_line(PdfError{PdfError::Missing{"/m\xe4pp/libpdfium.so (x)"}}),
            "{\"error\":\"/m\xEF\xBF\xBDpp/libpdfium.so (x)\",\"kind\":\"missing\"}\n");
  EXPECT_EQ(failure_answer_line(PdfError{PdfError::Unreachable{"enheten (felkod 5)"}}),
            "{\"error\":\"enheten (felkod 5)\",\"kind\":\"unreachable\"}\n");
  EXPECT_EQ(image_answer_line("rad 1\nrad 2"), "{\"text\":\"rad 1\\nrad 2\"}\n");
}

// Whatever a library prints once the channel exists goes nowhere; the answer alone
// reaches the parent's pipe.
TEST(PdfChildAnswer, OnlyTheAnswerReachesStandardOutput) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // The forked child points its standard output at the pipe, so anything that reaches file
  // descriptor 1 would arrive in `output`.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    {
      AnswerChannel channel;
      std::printf("a library's note\n");
      // Without this flush the printf text would stay in the stdio buffer, and _exit never writes
      // that buffer, so the check would pass without testing anything.
      std::fflush(stdout);
      (void)::write(STDOUT_FILENO, "raw note\n", 9);
      channel.write("{\"text\":\"svar\"}\n");
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string output;
  char buffer[256];
  // The read loop ends at end of file, which comes only after both write ends are closed: the
  // parent's copy just above and the child's when it exits.
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) output.append(buffer, n);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(output, "{\"text\":\"svar\"}\n");
}

}  // namespace
}  // namespace tavro::pdf_child
