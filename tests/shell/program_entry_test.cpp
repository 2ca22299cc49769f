// The program's entry as a whole process: the PDF child mode loads neither the window's
// libraries nor the desktop application, and text recognition only when a page needs it;
// a program whose libraries are missing says so instead of failing silently.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "platform/process/process.hpp"
#include "tests/support/pdf_fixtures.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavro {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;
namespace fixtures = tavro::testing;

const std::filesystem::path PROGRAM = TAVRO_PROGRAM_PATH;

struct Run {
  int exit_code = -1;
  std::string output;  // standard output and error together
};

Run run(const std::filesystem::path& program, std::vector<std::string> args,
        std::vector<std::pair<std::string, std::string>> environment = {}) {
  fixtures::TempDir out;
  const auto file = out / "utdata";
  auto child = platform::system_spawner().spawn(
      {program, std::move(args), platform::ChildOutput::File, file, std::move(environment)});
  if (!child) return {};
  Run result;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  for (;;) {
    auto status = (*child)->try_wait();
    if (!status) return result;
    if (*status) {
      result.exit_code = (*status)->value;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      (*child)->kill_and_wait();
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  std::ostringstream text;
  text << std::ifstream(file).rdbuf();
  result.output = text.str();
  return result;
}

class ProgramEntry : public ::testing::Test {
 protected:
  std::filesystem::path save(const std::string& name, const Bytes& bytes) {
    fixtures::write_file(dir_ / name, bytes);
    return dir_ / name;
  }
  fixtures::TempDir dir_;
};

TEST_F(ProgramEntry, TheChildLoadsNeitherTheDesktopNorRecognitionForATextPdf) {
  const auto pdf = save("avtal.pdf", fixtures::text_pdf(std::vector<std::string>{
                                         "Hyresavtal för lokalen på Storgatan 12"}));
  // The loader reports every library it opens, at start and by dlopen alike.
  const auto child =
      run(PROGRAM,
          {"--extract-pdf", pdf.string(), "--pdfium-dir", PROGRAM.parent_path().string(), "--ocr"},
          {{"LD_DEBUG", "files"}});
  EXPECT_EQ(child.exit_code, 0);
  EXPECT_THAT(child.output, HasSubstr("Hyresavtal för lokalen på Storgatan 12"));
  EXPECT_THAT(child.output, HasSubstr("libpdfium.so"));
  for (const char* library : {"libtavro_desktop", "libgtk", "libwebkit", "libjavascriptcore",
                              "libsqlite", "libtavro_ocr", "libtesseract", "liblept"}) {
    EXPECT_THAT(child.output, Not(HasSubstr(library))) << library;
  }
}

// The program alone in a folder: neither libtavro_desktop.so nor libtavro_ocr.so beside it.
TEST_F(ProgramEntry, MissingLibrariesOfTheProgramAreReported) {
  const auto alone = dir_ / "ensam";
  std::filesystem::create_directory(alone);
  std::filesystem::copy_file(PROGRAM, alone / "tavro");
  const auto program = alone / "tavro";

  const auto desktop = run(program, {});
  EXPECT_EQ(desktop.exit_code, 1);
  EXPECT_THAT(desktop.output, StartsWith("fel vid start av Tavro: "));
  EXPECT_THAT(desktop.output, HasSubstr("libtavro_desktop.so"));

  const auto png = save("bild.png", fixtures::text_png(std::vector<std::string>{"Kvitto"}));
  const auto image = run(program, {"--extract-pdf", "--ocr-image", png.string()});
  EXPECT_EQ(image.exit_code, 2);
  EXPECT_THAT(image.output, StartsWith("{\"error\":\"textigenkänningen kunde inte läsas in ("));
  EXPECT_THAT(image.output, HasSubstr("\"kind\":\"other\""));

  // A page without text keeps its own (empty) text; the PDF is still read.
  const auto scanned =
      save("skannad.pdf", fixtures::scanned_pdf(std::vector<std::string>{"Protokoll"}));
  const auto pdf = run(program, {"--extract-pdf", scanned.string(), "--pdfium-dir",
                                 PROGRAM.parent_path().string(), "--ocr"});
  EXPECT_EQ(pdf.exit_code, 0);
  EXPECT_EQ(pdf.output, "{\"ocr\":[],\"pages\":[\"\"],\"visuals\":[]}\n");
}

}  // namespace
}  // namespace tavro
