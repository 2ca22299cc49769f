/*
 * Checks that each supported file extension leads, through its media type, to a reader kind and a
 * size cap, and that the caps and refusals have the expected Swedish texts.
 */
#include "core/extract/readers.hpp"

#include <gtest/gtest.h>

#include "core/index/media_types.hpp"

namespace tavro {
namespace {

// Each extension goes through media_type_for_extension and then reader_for_media_type. Text
// formats are capped at 26'214'400 bytes (25 × 1'048'576), the other formats at 104'857'600 (100 ×
// 1'048'576), and PDF has no cap (nullopt).
TEST(Readers, EverySupportedExtensionHasAReaderAndCap) {
  struct Case {
    const char* extension;
    ReaderKind reader;
    std::optional<std::uint64_t> cap;
  };
  const Case cases[] = {
      {"txt", ReaderKind::PlainText, 26'214'400},
      {"text", ReaderKind::PlainText, 26'214'400},
      {"md", ReaderKind::Markdown, 26'214'400},
      {"markdown", ReaderKind::Markdown, 26'214'400},
      {"html", ReaderKind::Html, 104'857'600},
      {"eml", ReaderKind::Email, 104'857'600},
      {"jpeg", ReaderKind::Image, 104'857'600},
      {"pdf", ReaderKind::Pdf, std::nullopt},
      {"docx", ReaderKind::Docx, 104'857'600},
      {"pptx", ReaderKind::Pptx, 104'857'600},
      {"odt", ReaderKind::Odf, 104'857'600},
      {"odp", ReaderKind::Odf, 104'857'600},
      {"rtf", ReaderKind::Rtf, 104'857'600},
      {"xls", ReaderKind::Spreadsheet, 104'857'600},
      {"xlsx", ReaderKind::Spreadsheet, 104'857'600},
      {"ods", ReaderKind::Spreadsheet, 104'857'600},
      {"doc", ReaderKind::Word97, 104'857'600},
      {"ppt", ReaderKind::PowerPoint97, 104'857'600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extension);
    const auto media = media_type_for_extension(c.extension);
    ASSERT_TRUE(media && media->supported);
    const auto entry = reader_for_media_type(media->media_type);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->reader, c.reader);
    EXPECT_EQ(entry->size_cap, c.cap);
  }
  // A media type with no reader gives an empty optional, not an error.
  EXPECT_FALSE(reader_for_media_type("application/vnd.ms-outlook").has_value());
  EXPECT_FALSE(reader_for_media_type("image/png").has_value()) << "images are one entry";
}

// The cap is inclusive: a file of exactly 26'214'400 bytes passes and one byte more exceeds it. A
// reader without a cap never exceeds, even at 1 << 40 bytes.
TEST(Readers, CapsAndTheirTexts) {
  const auto text = *reader_for_media_type("text/plain");
  EXPECT_FALSE(exceeds_size_cap(text, 26'214'400));
  EXPECT_TRUE(exceeds_size_cap(text, 26'214'401));
  EXPECT_FALSE(exceeds_size_cap(*reader_for_media_type("application/pdf"), 1ull << 40));
  EXPECT_EQ(file_too_large_text(TEXT_SIZE_CAP), "filen är för stor (över 25 MB)");
  EXPECT_EQ(file_too_large_text(DEFAULT_SIZE_CAP), "filen är för stor (över 100 MB)");
  EXPECT_EQ(unsupported_media_type_text("application/vnd.ms-outlook"),
            "mediatypen application/vnd.ms-outlook stöds inte");
}

}  // namespace
}  // namespace tavro
