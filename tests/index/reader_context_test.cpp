/*
 * Tests what take_reader_context puts in the context that a reading pass takes from the Service
 * and its Store. The OCR switch comes from the stored "ocr" setting, or from platform availability
 * when no row is stored or settings cannot be read. The PDF extractor is the Engine's. An image
 * describer is set only when "vision" is exactly "1" and the projector is ready. Each context is a
 * snapshot that later changes never reach, and a projector look failed by this process's shortage
 * stops the take.
 */
#include "core/index/reader_context.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/extract/pdf_extractor.hpp"
#include "core/models/model_files.hpp"
#include "core/service/runtime_settings.hpp"
#include "core/store/settings.hpp"
#include "core/store/store.hpp"
#include "platform/ocr/ocr.hpp"
#include "core/models/manifest.hpp"
#include "tests/support/failing_looks.hpp"
#include "tests/support/library.hpp"
#include "tests/support/matchers.hpp"
#include "tests/support/model_files.hpp"

namespace tavro {
namespace {

using testing::Succeeds;

// Every read fails with Missing; the test only compares its pointer with the context's, so its
// answers are never asked for.
class NoPdfs final : public PdfExtractor {
 public:
  std::expected<std::vector<std::string>, PdfError> read_pdf(
      const std::filesystem::path&) const override {
    return std::unexpected(PdfError(PdfError::Missing{""}));
  }
  std::expected<PdfExtraction, PdfError> read_pdf_with(const std::filesystem::path&, bool,
                                                       bool) const override {
    return std::unexpected(PdfError(PdfError::Missing{""}));
  }
  std::expected<std::string, PdfError> ocr_image(const std::filesystem::path&) const override {
    return std::unexpected(PdfError(PdfError::Missing{""}));
  }
};

TEST(ReaderContext, KeepsTheOcrSwitchItWasTakenWith) {
  testing::TestLibrary library;
  Store store = library.open();
  ASSERT_THAT(set_setting(store, "ocr", "0"), Succeeds());
  const ReaderContext before = take_reader_context(library.service, store).value();
  EXPECT_FALSE(before.ocr_enabled);
  ASSERT_THAT(set_setting(store, "ocr", "1"), Succeeds());
  // before is a copy taken while ocr was 0, so storing 1 afterwards does not reach it.
  EXPECT_FALSE(before.ocr_enabled);
  EXPECT_TRUE(take_reader_context(library.service, store).value().ocr_enabled);
  // With the row gone, the switch follows whether OCR is available on this machine.
  ASSERT_THAT(store.db().execute("DELETE FROM settings WHERE key = 'ocr'"), Succeeds());
  EXPECT_EQ(take_reader_context(library.service, store).value().ocr_enabled, platform::ocr_available());
}

TEST(ReaderContext, PdfExtractorIsTheEnginesOrNone) {
  testing::TestLibrary library;
  Store store = library.open();
  // A fresh library's Engine has no PDF extractor, so the context carries none; once one is set,
  // the context holds that same shared pointer.
  EXPECT_EQ(take_reader_context(library.service, store).value().pdf_extractor, nullptr);
  const auto extractor = std::make_shared<NoPdfs>();
  library.engine->set_pdf_extractor(extractor);
  EXPECT_EQ(take_reader_context(library.service, store).value().pdf_extractor, extractor);
}

TEST(ReaderContext, DescriberOnlyWithVisionOnAndTheProjectorReady) {
  struct Case {
    const char* name;
    const char* vision;  // null: no row
    bool projector_ready;
    bool describer;
  };
  // Only vision stored as exactly "1" together with a ready projector gives a describer; "true"
  // counts as off.
  const Case cases[] = {
      {"vision absent, projector ready", nullptr, true, false},
      {"vision on, no projector", "1", false, false},
      {"vision off, projector ready", "0", true, false},
      {"vision not exactly 1", "true", true, false},
      {"vision on, projector ready", "1", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestLibrary library;
    Store store = library.open();
    if (c.vision != nullptr) {
      ASSERT_THAT(set_setting(store, "vision", c.vision), Succeeds());
    }
    if (c.projector_ready) {
      testing::make_ready_vision_projector(default_models_folder(library.service));
    }
    EXPECT_EQ(take_reader_context(library.service, store).value().image_describer != nullptr, c.describer);
  }
}

TEST(ReaderContext, ProjectorBecomingReadyReachesOnlyLaterContexts) {
  testing::TestLibrary library;
  Store store = library.open();
  ASSERT_THAT(set_setting(store, "vision", "1"), Succeeds());
  const ReaderContext before = take_reader_context(library.service, store).value();
  testing::make_ready_vision_projector(default_models_folder(library.service));
  const ReaderContext after = take_reader_context(library.service, store).value();
  // The projector was not ready when before was taken, and making it ready later adds nothing to
  // it.
  EXPECT_EQ(before.image_describer, nullptr);
  ASSERT_NE(after.image_describer, nullptr);

  // The describer asks the Service's Engine: without a chat client it is Unavailable
  // with the Engine's text.
  library.engine->set_client_error("modellservern kunde inte starta");
  const std::uint8_t picture[] = {1, 2, 3};
  EXPECT_EQ(
      (*after.image_describer)(picture, "image/png"),
      std::unexpected(RuntimeError(RuntimeError::Unavailable{"modellservern kunde inte starta"})));
}

TEST(ReaderContext, FailedVisionReadLeavesTheDescriberOut) {
  testing::TestLibrary library;
  Store store = library.open();
  ASSERT_THAT(set_setting(store, "vision", "1"), Succeeds());
  testing::make_ready_vision_projector(default_models_folder(library.service));
  // Dropping the table makes setting reads fail; the context is still taken, with no describer and
  // the OCR switch from availability alone.
  ASSERT_THAT(store.db().execute("DROP TABLE settings"), Succeeds());
  const ReaderContext context = take_reader_context(library.service, store).value();
  EXPECT_EQ(context.image_describer, nullptr);
  EXPECT_EQ(context.ocr_enabled, platform::ocr_available());
}

// A look at the projector this process could not make says nothing of it: the context is
// not taken (the pass ends with the shortage) rather than one without the describer,
// which would index the pass's images undescribed for good. The projector's own faults
// leave the describer out, as a projector not ready.
TEST(ReaderContext, AProjectorLookThatCouldNotBeMadeIsTheShortage) {
  testing::TestLibrary library;
  Store store = library.open();
  ASSERT_THAT(set_setting(store, "vision", "1"), Succeeds());
  const std::filesystem::path models = default_models_folder(library.service);
  testing::make_ready_vision_projector(models);
  // The projector's path: the models folder joined with the file of the manifest's vision entry,
  // or an empty path if there is none.
  const auto projector = [&] {
    for (const ModelEntry& entry : builtin_manifest().models) {
      if (entry.role == "vision") return models / entry.file;
    }
    return std::filesystem::path();
  }();
  // ENOMEM, EMFILE and ENFILE mean this process ran short, so the take fails; EACCES and EIO are
  // the projector's own faults and only leave the describer out.
  for (const int code : {ENOMEM, EMFILE, ENFILE, EACCES, EIO}) {
    SCOPED_TRACE(code);
    testing::FailingLooks looks;
    looks.fail(projector, code);
    const auto context = take_reader_context(library.service, store);
    if (code == EACCES || code == EIO) {
      ASSERT_TRUE(context);
      EXPECT_EQ(context->image_describer, nullptr);
    } else {
      EXPECT_EQ(context, std::unexpected(LibraryError(LibraryError::Shortage{code})));
    }
  }
  // With no failing looks left, the same store gives a describer again, so the failures above left
  // nothing stored.
  EXPECT_NE(take_reader_context(library.service, store).value().image_describer, nullptr);
}

}  // namespace
}  // namespace tavro
