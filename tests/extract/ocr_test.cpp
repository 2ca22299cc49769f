/*
 * Tests the helpers for recognised image text. ocr_text_to_document groups non-blank lines into
 * paragraph blocks marked as OCR, and refuses text with fewer than fifteen letters and digits.
 * count_alphanumerics counts those characters across blocks. vision_media_type maps a file
 * extension to a media type, and image_decode_error gives the fixed failure text. line_ranges
 * reduces a document to its blocks' first and last lines so whole layouts can be compared with
 * ElementsAre.
 */
#include "core/extract/ocr.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavro {
namespace {

using ::testing::ElementsAre;

// A block's first and last line; the defaulted == lets matchers compare whole lists.
struct Range {
  std::uint32_t start;
  std::uint32_t end;
  bool operator==(const Range&) const = default;
};

std::vector<Range> line_ranges(const ExtractedDocument& document) {
  std::vector<Range> ranges;
  for (const auto& block : document.blocks) {
    ranges.push_back({block.locator.line_start, block.locator.line_end});
  }
  return ranges;
}

TEST(OcrTextToDocument, TwentyLinesWithBlanksMakeBlocksOfEightEightAndFour) {
  // Rad 1..20 with a blank (or white-space-only) line after every fifth: the blanks
  // are left out of the blocks but still counted in the line numbers.
  std::string text;
  for (int i = 1; i <= 20; ++i) {
    text += "Rad  " + std::to_string(i) + "\t\n";
    if (i % 5 == 0 && i < 20) text += i == 10 ? " \t \n" : "\n";
  }
  const auto document = ocr_text_to_document(text, "skanning");
  ASSERT_TRUE(document.has_value());
  EXPECT_THAT(line_ranges(*document), ElementsAre(Range{1, 9}, Range{10, 19}, Range{20, 23}));
  // The double inner space and the trailing tab collapse, and lines join with single spaces.
  EXPECT_EQ(document->blocks[0].text, "Rad 1 Rad 2 Rad 3 Rad 4 Rad 5 Rad 6 Rad 7 Rad 8");
  EXPECT_EQ(document->blocks[2].text, "Rad 17 Rad 18 Rad 19 Rad 20");
  // Every block is a plain paragraph with no heading path, flagged as OCR only, with no page.
  for (const auto& block : document->blocks) {
    EXPECT_EQ(block.kind, BlockKind::Paragraph);
    EXPECT_TRUE(block.heading_path.empty());
    EXPECT_TRUE(block.locator.ocr);
    EXPECT_FALSE(block.locator.vision);
    EXPECT_FALSE(block.locator.paragraphs);
    EXPECT_FALSE(block.locator.page.has_value());
  }
  EXPECT_EQ(document->title, "skanning");
  EXPECT_TRUE(document->notes.empty());
  EXPECT_TRUE(document->images.empty());
}

TEST(OcrTextToDocument, FifteenLettersAndDigitsAreTheLeastThatMakeADocument) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<Range> block;  // the one block, or none for no document
  };
  // "Kvitto 2024" gives 10, plus "nr" and "12" makes 14; "123" makes 15. "Blåbär" 6 plus "åäö" 3
  // plus five digits is 14. Counted blocks span blank lines, as Range{1, 3} shows.
  const Case cases[] = {
      {"fourteen over lines", "Kvitto 2024\n\n— nr 12 —", std::nullopt},
      {"fifteen over lines", "Kvitto 2024\n\n— nr 123 —", Range{1, 3}},
      {"fourteen with Swedish letters", "Blåbär: åäö, 12345", std::nullopt},
      {"fifteen with Swedish letters", "Blåbär: åäö, 123456", Range{1, 1}},
      {"punctuation does not count", "!!! ... --- ??? *** ((( ))) ### @@@ %%% &&&", std::nullopt},
      {"empty", "", std::nullopt},
      {"white space only", " \n\t\n ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto document = ocr_text_to_document(c.text, "bild");
    ASSERT_EQ(document.has_value(), c.block.has_value());
    if (document) {
      EXPECT_THAT(line_ranges(*document), ElementsAre(*c.block));
    }
  }
}

TEST(CountAlphanumerics, CountsLettersAndDigitsOfEveryBlock) {
  std::vector<Block> blocks(3);
  blocks[0].text = "Åsa 12";      // 5
  blocks[1].text = "½ Ⅻ ٣ — !?";  // No, Nl and Nd: 3
  blocks[2].text = "   ";
  // Five, three and zero make 8; the dash, "!" and "?" are not counted.
  EXPECT_EQ(count_alphanumerics(blocks), 8u);
  EXPECT_EQ(count_alphanumerics({}), 0u);
}

TEST(VisionMediaType, OnlyTheFormatsTheVisionModelTakes) {
  struct Case {
    const char* extension;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"png", "image/png"},   {"JPG", "image/jpeg"},  {"jpeg", "image/jpeg"},
      {"Gif", "image/gif"},   {"bmp", "image/bmp"},   {"tif", std::nullopt},
      {"tiff", std::nullopt}, {"webp", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extension);
    // The extension is matched without regard to case; formats outside the list, and an empty
    // extension, give nullopt.
    EXPECT_EQ(vision_media_type(c.extension), c.expected);
  }
}

TEST(ImageDecodeError, IsTheDecodeText) {
  EXPECT_EQ(image_decode_error(),
            "bilden kunde inte läsas (format som inte stöds eller skadad fil)");
}

}  // namespace
}  // namespace tavro
