// PDFs indexed end to end: the scan-and-index job over a folder of PDFs made at test
// time, read through the real program as the PDF child and its libpdfium.so, embedded
// by the stand-in model server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/extract/pdf_client.hpp"
#include "core/index/folder_rules.hpp"
#include "core/index/scan.hpp"
#include "core/runtime/server.hpp"
#include "core/service/local_engine.hpp"
#include "core/store/settings.hpp"
#include "tests/support/library.hpp"
#include "tests/support/library_rows.hpp"
#include "tests/support/matchers.hpp"
#include "tests/support/pdf_fixtures.hpp"
#include "tests/support/recording_app.hpp"
#include "tests/support/standin.hpp"

namespace tavro {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::Succeeds;
namespace fixtures = tavro::testing;

// Both paths come from build-time definitions, the same ones the PDF child's own end-to-end tests
// use.
const std::filesystem::path PROGRAM = TAVRO_PROGRAM_PATH;
const std::filesystem::path PDFIUM_DIR = TAVRO_PDFIUM_DIR;

// The real engine, starting the stand-in for embeddings on the first scan, with the
// program as its PDF extractor.
class PdfScan : public ::testing::Test {
 protected:
  // The order matters: the engine is configured and given its PDF extractor before the Service is
  // built on it, and the root folder must exist before it is set.
  void SetUp() override {
    EngineLimits limits;
    limits.embedding_start = 20s;
    engine_ = std::make_shared<LocalEngine>(standin_.temp_dir(), standin_.logs_dir(), limits);
    engine_->configure(Settings{standin_.program().parent_path().string(),
                                standin_.models_dir().string(), std::nullopt, false});
    // PDFs are read by running the program itself with --extract-pdf, using the libpdfium.so from
    // PDFIUM_DIR.
    engine_->set_pdf_extractor(std::make_shared<PdfHelper>(
        PROGRAM, std::vector<std::string>{"--extract-pdf"}, PDFIUM_DIR));
    // service_ is an optional only so that it can be built here, after engine_.
    service_.emplace(data_ / "library.sqlite", engine_, 0ms);
    std::filesystem::create_directory(root());
    ASSERT_THAT(set_root_folder(*service_, root()), Succeeds());
  }

  std::filesystem::path root() const { return folder_ / "rot"; }
  void write(const std::string& name, const Bytes& bytes) {
    fixtures::write_file(root() / name, bytes);
  }
  // Writes the "ocr" setting as "1" or "0" into the library database, so it must be called before
  // run().
  void set_ocr(bool on) {
    auto db = fixtures::open_or_fail(*service_);
    ASSERT_TRUE(set_setting(db, "ocr", on ? "1" : "0"));
  }
  ServiceResult<void> run() {
    return scan_and_index(*service_, EventSink(std::make_shared<fixtures::RecordingApp>()), {});
  }
  std::optional<fixtures::DocumentRow> row(std::string_view rel) {
    return fixtures::LibraryRows(*service_).document(rel);
  }

  // The chunk texts and parsed locators of one document, in order.
  std::vector<std::pair<std::string, nlohmann::json>> chunks(const std::string& rel) {
    std::vector<std::pair<std::string, nlohmann::json>> out;
    for (auto& [text, locator] : fixtures::LibraryRows(*service_).chunk_texts_of(rel)) {
      out.emplace_back(std::move(text), nlohmann::json::parse(locator));
    }
    return out;
  }

  fixtures::StandinServer standin_;
  fixtures::TempDir folder_;
  fixtures::TempDir data_;
  std::shared_ptr<LocalEngine> engine_;
  std::optional<Service> service_;
};

// Each page ends with the same "Sida N av 3" footer. Page 2 breaks "sophämt-" across a line before
// a lower-case continuation; the test expects that word to be joined.
const std::vector<std::string> AGREEMENT = {
    "Hyresavtal för lokalen på Storgatan 12\nHyran är 9 000 kronor i månaden.\nSida 1 av 3",
    "Hyresgästen svarar för städning och sophämt-\nning i trapphuset.\nSida 2 av 3",
    "Avtalet gäller från den första januari.\nSida 3 av 3"};
const std::vector<std::string> SCANNED = {"Protokoll från styrelsens möte\nBeslut om ny budget"};

TEST_F(PdfScan, PdfsAreReadThroughTheChild) {
  write("avtal.pdf", fixtures::text_pdf(AGREEMENT));
  write("skannad.pdf", fixtures::scanned_pdf(SCANNED));
  // The user password "hemlis" is needed to open this file; the scan does not have it, so the file
  // fails as password-protected.
  write("lösen.pdf",
        fixtures::encrypted_pdf(fixtures::text_pdf(AGREEMENT), "hemlis", "ägare", folder_.path()));
  // A valid PDF header followed by stray bytes, so the file must be reported as damaged.
  write("trasig.pdf", Bytes{'%', 'P', 'D', 'F', '-', '1', '.', '7', '\n', 0x00, 0xff});
  set_ocr(true);
  ASSERT_THAT(run(), Succeeds());

  EXPECT_EQ(row("avtal.pdf")->status, "indexed");
  const auto agreement = chunks("avtal.pdf");
  ASSERT_FALSE(agreement.empty());
  std::string text;
  for (const auto& [chunk, locator] : agreement) text += chunk + "\n";
  // The running footer is gone, and the hyphenated word is whole again.
  EXPECT_THAT(text, ::testing::HasSubstr("Storgatan 12"));
  EXPECT_THAT(text, ::testing::HasSubstr("sophämtning"));
  // "av 3" appears only in the footers, so its absence shows they were removed from all three
  // pages.
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("av 3")));

  EXPECT_EQ(row("skannad.pdf")->status, "indexed");
  const auto scanned = chunks("skannad.pdf");
  ASSERT_EQ(scanned.size(), 1u);
  EXPECT_THAT(scanned[0].first, ::testing::HasSubstr("styrelsens"));
  // The single chunk's locator marks it as recognised text from page 1.
  EXPECT_EQ(scanned[0].second["ocr"], true);
  EXPECT_EQ(scanned[0].second["page"], 1);

  EXPECT_EQ(row("lösen.pdf")->status, "error");
  EXPECT_EQ(row("lösen.pdf")->error, "PDF-filen är lösenordsskyddad");
  EXPECT_EQ(row("trasig.pdf")->status, "error");
  EXPECT_THAT(row("trasig.pdf")->error,
              ::testing::StartsWith("PDF-filen är skadad eller kan inte läsas: "));
}

// Without text recognition a PDF of pictures has no readable page: ScannedPdf.
TEST_F(PdfScan, AScannedPdfWithoutRecognitionIsUnsupported) {
  write("skannad.pdf", fixtures::scanned_pdf(SCANNED));
  // With OCR off, the picture-only page has no text, so the file ends up unsupported rather than
  // indexed or failed.
  set_ocr(false);
  ASSERT_THAT(run(), Succeeds());
  EXPECT_EQ(row("skannad.pdf")->status, "unsupported");
  EXPECT_EQ(row("skannad.pdf")->error, ExtractError(ExtractError::ScannedPdf{}).text());
}

}  // namespace
}  // namespace tavro
