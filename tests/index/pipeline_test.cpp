// Why a document that gave no text is unsupported, by its kind: only a PDF is called a
// scan, and an image tells whether anything could have read it.
#include "core/index/pipeline.hpp"

#include <gtest/gtest.h>

#include "core/errors.hpp"

namespace tavro {
namespace {

TEST(NoTextReason, OnlyAPdfIsCalledAScan) {
  struct Case {
    const char* media_type;
    bool ocr;
    bool describer;
    std::string reason;
  } cases[] = {
      {"application/pdf", false, false, ExtractError(ExtractError::ScannedPdf{}).text()},
      {"application/pdf", true, true, ExtractError(ExtractError::ScannedPdf{}).text()},
      {"image/png", false, false,
       "OCR är avstängd; slå på den i inställningarna för att läsa text ur bilder"},
      {"image/jpeg", true, false, "ingen läsbar text hittades i bilden"},
      {"image/png", false, true, "ingen läsbar text hittades i bilden"},
      {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", true, false,
       "dokumentet innehåller ingen läsbar text"},
      {"text/plain", false, false, "dokumentet innehåller ingen läsbar text"},
      {"application/vnd.ms-powerpoint", false, true, "dokumentet innehåller ingen läsbar text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.media_type);
    EXPECT_EQ(no_text_reason(c.media_type, c.ocr, c.describer), c.reason);
  }
}

}  // namespace
}  // namespace tavro
