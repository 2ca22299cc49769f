// The reader dispatch: which media types are read, and the PDF path over a stand-in
// PDF extractor that hands back given page texts, images or an error.
#include "core/index/reader_dispatch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "core/extract/pdf_extractor.hpp"

namespace tavro {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Hands back whatever answer and image_answer hold and records each read_pdf_with call, so tests
// can check which switches reached the child.
class GivenPdf : public PdfExtractor {
 public:
  std::expected<std::vector<std::string>, PdfError> read_pdf(
      const std::filesystem::path&) const override {
    return std::unexpected(PdfError{PdfError::Other{"används inte"}});
  }
  std::expected<PdfExtraction, PdfError> read_pdf_with(const std::filesystem::path& path,
                                                       bool with_ocr,
                                                       bool with_visuals) const override {
    calls.push_back({path, with_ocr, with_visuals});
    return answer;
  }
  std::expected<std::string, PdfError> ocr_image(const std::filesystem::path&) const override {
    return image_answer;
  }

  // Compared by value so ElementsAre can match the exact path and both switches.
  struct Call {
    std::filesystem::path path;
    bool with_ocr = false;
    bool with_visuals = false;
    bool operator==(const Call&) const = default;
  };
  std::expected<PdfExtraction, PdfError> answer;
  std::expected<std::string, PdfError> image_answer =
      std::unexpected(PdfError{PdfError::Other{"används inte"}});
  // mutable because the overrides are const and still record their calls.
  mutable std::vector<Call> calls;
};

// A describer that succeeds with an empty description; here only its presence in the context
// matters.
ImageDescriber no_description() {
  return [](ByteSpan, std::string_view) { return std::expected<std::string, RuntimeError>(""); };
}

struct PdfPath : ::testing::Test {
  // Reads the same path and title each time through the fixture's readers, which a test may change
  // before calling.
  DispatchResult read() { return read_pdf_document(readers, "/rot/rapport.pdf", "rapport"); }

  std::shared_ptr<GivenPdf> pdf = std::make_shared<GivenPdf>();
  // By default OCR is off and no describer is set, so the extractor is asked for neither.
  ReaderContext readers{.pdf_extractor = pdf, .image_describer = nullptr, .ocr_enabled = false};
};

// Both pages end in the same Sidfot line after a CRLF; one test adds a page holding only that
// line.
const std::string FIRST_PAGE = "Avtal om hyra av lokal\r\nSidfot";
const std::string THIRD_PAGE = "Skannad bilaga med underskrifter\r\nSidfot";

TEST(HasReader, TheMediaTypesThatAreRead) {
  const std::pair<const char*, bool> cases[] = {
      {"text/plain", true},
      {"text/markdown", true},
      {"image/*", true},
      {"application/pdf", true},
      {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", true},
      {"application/vnd.oasis.opendocument.presentation", true},
      {"application/vnd.ms-outlook", false},
      {"", false},
  };
  for (const auto& [media_type, read] : cases) {
    SCOPED_TRACE(media_type);
    EXPECT_EQ(has_reader(media_type), read);
  }
}

TEST_F(PdfPath, PagesBecomeBlocksWithoutTheirFooterAndTheSwitchesReachTheChild) {
  // The line at the foot of every page is dropped, leaving page 2 empty: it gives no block, only a
  // note. Page 3 is listed in ocr_pages, so its block's locator is marked ocr. The picture on page
  // 2 has after_block 1, the one block from page 1 coming before it.
  pdf->answer = PdfExtraction{
      .pages = {FIRST_PAGE, "Sidfot", THIRD_PAGE}, .ocr_pages = {3}, .visuals = {{2, Bytes{7}}}};
  // Turning both on makes the child be asked for OCR and visuals, as the recorded call shows.
  readers.ocr_enabled = true;
  readers.image_describer = std::make_shared<const ImageDescriber>(no_description());
  const auto document = read();
  ASSERT_TRUE(document.has_value());
  EXPECT_THAT(pdf->calls, ElementsAre(GivenPdf::Call{"/rot/rapport.pdf", true, true}));
  ASSERT_EQ(document->blocks.size(), 2u);
  EXPECT_EQ(document->blocks[0].text, "Avtal om hyra av lokal");
  EXPECT_EQ(document->blocks[1].locator, (Locator{.page = 3, .ocr = true}));
  EXPECT_THAT(document->notes, ElementsAre("sida 2 saknar text (skannad?) och läses inte"));
  ASSERT_EQ(document->images.size(), 1u);
  EXPECT_EQ(document->images[0].after_block, 1u);
  EXPECT_EQ(document->title, "rapport");
}

TEST_F(PdfPath, WithoutOcrOrDescriberNeitherIsAskedFor) {
  pdf->answer = PdfExtraction{.pages = {FIRST_PAGE}, .ocr_pages = {}, .visuals = {}};
  ASSERT_TRUE(read().has_value());
  EXPECT_THAT(pdf->calls, ElementsAre(GivenPdf::Call{"/rot/rapport.pdf", false, false}));
}

// A PDF without text goes on without blocks only when its page images can be described.
TEST_F(PdfPath, APdfWithoutTextIsScannedUnlessPageImagesCanCarryIt) {
  const struct Case {
    const char* name;
    bool describer;
    bool images;
    bool scanned;
  } cases[] = {
      {"describer and images", true, true, false},
      {"images without describer", false, true, true},
      {"describer without images", true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Neither page gives a block, so only described page images can keep the document from
    // counting as a scanned PDF.
    pdf->answer = PdfExtraction{.pages = {"", "12"}, .ocr_pages = {}, .visuals = {}};
    if (c.images) pdf->answer->visuals = {{1, Bytes{1}}, {2, Bytes{2}}};
    readers.image_describer =
        c.describer ? std::make_shared<const ImageDescriber>(no_description()) : nullptr;
    const auto document = read();
    if (c.scanned) {
      ASSERT_FALSE(document.has_value());
      const auto* error = std::get_if<ExtractError>(&document.error());
      ASSERT_NE(error, nullptr);
      EXPECT_TRUE(std::holds_alternative<ExtractError::ScannedPdf>(error->value));
      continue;
    }
    ASSERT_TRUE(document.has_value());
    EXPECT_THAT(document->blocks, IsEmpty());
    EXPECT_THAT(document->notes, IsEmpty());
    EXPECT_EQ(document->title, "rapport");
    ASSERT_EQ(document->images.size(), 2u);
    EXPECT_EQ(document->images[1].page, 2u);
    // With no blocks at all, every image comes after block 0.
    EXPECT_EQ(document->images[1].after_block, 0u);
  }
}

// A drive that failed while the child read the file is the drive's fault, whatever the
// kind of file the child read.
TEST_F(PdfPath, ADriveFailingUnderTheChildIsTheDrivesNotTheDocuments) {
  const PdfError failed{PdfError::Unreachable{"in-/utmatningsfel på enheten (felkod 5)"}};
  // An Unreachable error from the child becomes DriveFailed with the same text, not an error on
  // the document.
  pdf->answer = std::unexpected(failed);
  const auto document = read();
  ASSERT_FALSE(document.has_value());
  const auto* drive = std::get_if<DriveFailed>(&document.error());
  ASSERT_NE(drive, nullptr);
  EXPECT_EQ(drive->text, "in-/utmatningsfel på enheten (felkod 5)");

  pdf->image_answer = std::unexpected(failed);
  // With OCR on, the image path reaches ocr_image, and the same error also becomes DriveFailed.
  readers.ocr_enabled = true;
  const auto image =
      dispatch_to_reader(readers, "image/*", "/rot/skiss.png", "skiss.png", Bytes{}, "skiss");
  ASSERT_FALSE(image.has_value());
  ASSERT_TRUE(std::holds_alternative<DriveFailed>(image.error()));
}

// A child not started for this process's shortage is no fault of the document.
TEST_F(PdfPath, AChildNotStartedForAShortageIsNoFaultOfTheDocument) {
  const PdfError short_of{PdfError::Shortage{EMFILE}};
  // A Shortage from the child becomes ShortOf carrying the same errno.
  pdf->answer = std::unexpected(short_of);
  const auto document = read();
  ASSERT_FALSE(document.has_value());
  const auto* stop = std::get_if<ShortOf>(&document.error());
  ASSERT_NE(stop, nullptr);
  EXPECT_EQ(stop->code, EMFILE);

  // The image path maps the same shortage the same way.
  pdf->image_answer = std::unexpected(short_of);
  readers.ocr_enabled = true;
  const auto image =
      dispatch_to_reader(readers, "image/*", "/rot/skiss.png", "skiss.png", Bytes{}, "skiss");
  ASSERT_FALSE(image.has_value());
  ASSERT_TRUE(std::holds_alternative<ShortOf>(image.error()));
}

TEST_F(PdfPath, AMissingEngineWaitsAndOtherFailuresAreTheDocumentsError) {
  const struct Case {
    const char* name;
    PdfError error;
    std::optional<std::string> text;  // none: left queued
  } cases[] = {
      {"missing", {PdfError::Missing{"libpdfium.so saknas"}}, std::nullopt},
      {"password", {PdfError::Password{}}, "PDF-filen är lösenordsskyddad"},
      {"damaged", {PdfError::Damaged{"x"}}, "PDF-filen är skadad eller kan inte läsas: x"},
      {"timeout", {PdfError::Timeout{}}, "PDF-läsningen tog för lång tid och avbröts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Missing becomes LeaveQueued so the document waits; each other error becomes ErrorText with
    // the document's own message.
    pdf->answer = std::unexpected(c.error);
    const auto document = read();
    ASSERT_FALSE(document.has_value());
    if (!c.text) {
      EXPECT_TRUE(std::holds_alternative<LeaveQueued>(document.error()));
      continue;
    }
    const auto* text = std::get_if<ErrorText>(&document.error());
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->text, *c.text);
  }
}

TEST_F(PdfPath, WithoutAPdfExtractorThePdfWaits) {
  // With no extractor at all, the PDF waits in the queue, as with Missing.
  readers.pdf_extractor = nullptr;
  const auto document = read();
  ASSERT_FALSE(document.has_value());
  EXPECT_TRUE(std::holds_alternative<LeaveQueued>(document.error()));
}

}  // namespace
}  // namespace tavro
