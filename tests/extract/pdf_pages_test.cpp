/*
 * Tests the conversion of per-page PDF text into an ExtractedDocument. clean_page_text joins
 * marked hyphens and normalises line ends. normalize_repeated_line makes a comparison key that
 * ignores case, spacing and ASCII digits. repeat_threshold sets how many pages a key must appear
 * on before the line is removed as a running header or footer. pdf_pages_to_document then makes
 * one paragraph block per page that still has enough text, and attach_pdf_visuals places page
 * images after the blocks they follow.
 */
#include "core/extract/pdf_pages.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/matchers.hpp"

namespace tavro {
namespace {

using ::testing::ElementsAre;
using testing::FailsWith;
using ::testing::IsEmpty;

// A failed conversion is flagged but returns an empty document, so the caller's checks still run
// and report what is missing.
ExtractedDocument read_pages(const std::vector<std::string>& pages,
                             const std::vector<std::uint32_t>& ocr_pages = {}) {
  auto document = pdf_pages_to_document(pages, ocr_pages, "rapport");
  EXPECT_TRUE(document.has_value());
  return document.value_or(ExtractedDocument{});
}

std::vector<std::string> block_texts(const ExtractedDocument& document) {
  std::vector<std::string> texts;
  for (const auto& block : document.blocks) texts.push_back(block.text);
  return texts;
}

std::vector<std::uint32_t> block_pages(const ExtractedDocument& document) {
  std::vector<std::uint32_t> pages;
  // A block without a page shows up as page 0.
  for (const auto& block : document.blocks) pages.push_back(block.locator.page.value_or(0));
  return pages;
}

// A body line whose key differs on every page (digits would share one), so only the
// footer can repeat: page 12 reads "... del bc".
std::string body(std::size_t page) {
  std::string letters;
  // Each decimal digit is mapped to a letter, because normalize_repeated_line turns ASCII digits
  // into "#" and page numbers would otherwise collapse to a single key.
  for (const char digit : std::to_string(page)) letters += static_cast<char>('a' + (digit - '0'));
  return "Brödtext om avtalet del " + letters;
}

TEST(RepeatThreshold, SixtyPercentInThirtyTwoBitFloatsAtLeastTwo) {
  // The threshold is never below 2, so 0 to 3 pages all need 2. Some entries sit one above 60 %:
  // 45 pages expect 28, not 27, and 100 expect 61. This follows from 0.6 as a float lying just
  // above 0.6, which pushes the product past a whole number.
  const std::pair<std::size_t, std::uint64_t> cases[] = {
      {0, 2}, {1, 2}, {2, 2},  {3, 2},   {4, 3},   {5, 3},   {6, 4},   {7, 5},
      {8, 5}, {9, 6}, {10, 6}, {20, 12}, {25, 16}, {45, 28}, {50, 31}, {100, 61},
  };
  for (const auto& [pages, threshold] : cases) {
    SCOPED_TRACE(pages);
    EXPECT_EQ(repeat_threshold(pages), threshold);
  }
}

TEST(NormalizeRepeatedLine, ComparesLinesWithoutCaseDigitsOrSpacing) {
  const struct Case {
    const char* line;
    const char* key;
  } cases[] = {
      {"  Sida 3 av 12 ", "sida # av ##"},
      {"sida 4  av 12", "sida # av ##"},
      {"Rapport 2024", "rapport ####"},
      {"RAPPORT\t2025", "rapport ####"},
      {"ÅRSREDOVISNING", "årsredovisning"},
      {"\u0130stanbul", "i\u0307stanbul"},       // full mapping, not tailored to Turkish
      {"Kvartal\u00a0\u2003 ３", "kvartal ３"},  // only ASCII digits become "#"
      {" \t ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(normalize_repeated_line(c.line), c.key);
  }
}

TEST(CleanPageText, MarkedHyphensJoinWordsAndLineEndsBecomeLineFeeds) {
  const struct Case {
    const char* name;
    std::string text;
    std::string clean;
  } cases[] = {
      {"hyphen before CR LF", "Exem\x02\r\npel", "Exempel"},
      {"hyphen before LF", "Exem\x02\npel", "Exempel"},
      {"stray hyphen mark",
       "Ex\x02"
       "em\x02pel",
       "Exempel"},
      {"hyphen before a lone CR", "Exem\x02\rpel", "Exem\npel"},
      {"CR LF and lone CR", "a\r\nb\rc\n", "a\nb\nc\n"},
      // Each step runs once over the whole text: the first mark is not taken again
      // with the line end the second one left behind.
      {"two marks", "a\x02\x02\r\n\r\nb", "a\nb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clean_page_text(c.text), c.clean);
  }
}

TEST(PdfPagesToDocument, EachPageWithTextIsOneParagraphBlockOfItsPage) {
  // Page 2 is listed in ocr_pages, so only its block is marked ocr; the line end inside page 1
  // becomes a space.
  const auto document =
      read_pages({"Första sidan med text\r\nandra raden", "Andra sidans ordlista"}, {2});
  Block first;
  first.text = "Första sidan med text andra raden";
  first.locator.page = 1;
  first.kind = BlockKind::Paragraph;
  Block second = first;
  second.text = "Andra sidans ordlista";
  second.locator.page = 2;
  second.locator.ocr = true;
  EXPECT_THAT(document.blocks, ElementsAre(first, second));
  EXPECT_EQ(document.title, "rapport");
  EXPECT_THAT(document.notes, IsEmpty());
  EXPECT_THAT(document.images, IsEmpty());
}

TEST(PdfPagesToDocument, KeptLinesAreJoinedWithOneSpaceAndNothingTrimmed) {
  const struct Case {
    const char* name;
    std::string page;
    std::string text;
  } cases[] = {
      {"lone CR", "Första raden här\rAndra raden där", "Första raden här Andra raden där"},
      {"hyphen at a line end", "Ett långt exem\x02\r\npel på sidan", "Ett långt exempel på sidan"},
      {"empty line", "Första raden här\n\nAndra raden", "Första raden här  Andra raden"},
      {"spaces at the ends", "  Första raden här \nslut ", "  Första raden här  slut "},
      {"line ending the text", "Första raden här nu\n", "Första raden här nu "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(block_texts(read_pages({c.page})), ElementsAre(c.text));
  }
}

// The footer on `with_footer` of `pages` pages stays below the threshold and goes at it.
TEST(PdfPagesToDocument, RunningFooterIsRemovedFromTheThresholdOfPagesOn) {
  const struct Case {
    std::size_t pages;
    std::size_t with_footer;
    bool removed;
  } cases[] = {
      {3, 2, true},    {4, 2, false},  {5, 2, false},    {5, 3, true},
      {7, 4, false},   {7, 5, true},   {25, 15, false},  {25, 16, true},
      {50, 30, false}, {50, 31, true}, {100, 60, false}, {100, 61, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.pages << " pages, footer on " << c.with_footer);
    const std::string footer = "Konfidentiellt – Bolaget AB";
    std::vector<std::string> pages;
    for (std::size_t i = 1; i <= c.pages; ++i) {
      // Only the first with_footer pages carry the footer, and each body differs, so only the
      // footer can count as repeated.
      pages.push_back(body(i) + (i <= c.with_footer ? "\n" + footer : ""));
    }
    const auto texts = block_texts(read_pages(pages));
    ASSERT_EQ(texts.size(), c.pages);
    for (std::size_t i = 1; i <= c.with_footer; ++i) {
      // A kept footer is joined to the body by one space, like any other line.
      EXPECT_EQ(texts[i - 1], c.removed ? body(i) : body(i) + " " + footer) << "page " << i;
    }
    for (std::size_t i = c.with_footer + 1; i <= c.pages; ++i) EXPECT_EQ(texts[i - 1], body(i));
  }
}

TEST(PdfPagesToDocument, WhichLinesCountAsRepeated) {
  const std::string long_line(81, 'x');
  const std::string longest_repeat(80, 'y');
  const struct Case {
    const char* name;
    std::vector<std::string> pages;
    std::vector<std::string> texts;
  } cases[] = {
      {"one page keeps every line",
       {"Sidhuvud här\nSidhuvud här\nText på enda sidan"},
       {"Sidhuvud här Sidhuvud här Text på enda sidan"}},
      {"page numbers share a key",
       {"Sida 1\n" + body(1), "Sida 2\n" + body(2)},
       {body(1), body(2)}},
      {"twice on one page counts once",
       {"Upprepas här\n" + body(1) + "\nUpprepas här", body(2)},
       {"Upprepas här " + body(1) + " Upprepas här", body(2)}},
      {"81 characters are never removed",
       {long_line + "\n" + body(1), long_line + "\n" + body(2)},
       {long_line + " " + body(1), long_line + " " + body(2)}},
      {"80 characters are",
       {longest_repeat + "\n" + body(1), longest_repeat + "\n" + body(2)},
       {body(1), body(2)}},
      // The empty last line after a final line feed repeats like any other line, and so
      // does every empty line of the document with it.
      {"empty lines that repeat",
       {body(1) + "\n\nmer\n", body(2) + "\n"},
       {body(1) + " mer", body(2)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(block_texts(read_pages(c.pages)), c.texts);
  }
}

TEST(PdfPagesToDocument, PagesWithoutEnoughTextAreNotedOnce) {
  // 14 letters and digits, then 15; pages differ so that nothing repeats. Page 4 failed
  // to load and came with an empty text.
  const std::vector<std::string> pages = {body(1), "abcdefg 1234567 ...", body(3),
                                          "",      "Sida 5: 1234567890",  "abcdefg 12345678"};
  const auto document = read_pages(pages, {6});
  EXPECT_THAT(block_pages(document), ElementsAre(1u, 3u, 5u, 6u));
  EXPECT_TRUE(document.blocks.back().locator.ocr);
  EXPECT_THAT(document.notes, ElementsAre("sida 2, 4 saknar text (skannad?) och läses inte"));
}

TEST(PdfPagesToDocument, NoPageWithEnoughTextIsAScannedPdf) {
  // An empty list, pages that are all too short, and pages whose every line is a running header
  // all fail as ScannedPdf rather than yielding an empty document.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {""},
      {"abcdefg 1234567", "", "Sida 2"},
      // Every line is a running header, so no page keeps text.
      {"Årsredovisning för föreningen\r\n", "Årsredovisning för föreningen\r\n"},
  };
  for (const auto& pages : cases) {
    SCOPED_TRACE(pages.size());
    EXPECT_THAT(pdf_pages_to_document(pages, {}, "skannad"), FailsWith<ExtractError::ScannedPdf>());
  }
}

TEST(AttachPdfVisuals, EachImageFollowsTheBlocksOfItsPageAndThePagesBefore) {
  // Blocks for pages 2, 3 and 5; images for pages 1, 3, 4 and 5 in that order.
  auto document = pdf_pages_to_document(
      std::vector<std::string>{"ab", body(2), body(3), "", body(5)}, {}, "rapport");
  ASSERT_TRUE(document.has_value());
  std::vector<PageImage> images;
  for (const std::uint32_t page : {1u, 3u, 4u, 5u}) {
    images.push_back({page, Bytes{0x89, static_cast<unsigned char>(page)}});
  }
  const auto result = attach_pdf_visuals(std::move(document), images);
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(result->images.size(), 4u);
  // after_block counts the blocks of the image's page and all earlier pages: page 1 has none
  // before it (0), pages 3 and 4 follow two (pages 2 and 3), and page 5 follows all three.
  const std::size_t after[] = {0, 2, 2, 3};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(result->images[i], (DocumentImage{.bytes = images[i].png,
                                                .media_type = "image/png",
                                                .page = images[i].page,
                                                .after_block = after[i]}));
  }
  EXPECT_EQ(result->blocks.size(), 3u);
}

TEST(AttachPdfVisuals, AnErrorPassesThroughAndTheImagesAreDropped) {
  // attach_pdf_visuals passes an incoming error through unchanged and drops the images.
  const auto result = attach_pdf_visuals(std::unexpected(ExtractError(ExtractError::ScannedPdf{})),
                                         {PageImage{1, Bytes{1}}});
  EXPECT_THAT(result, FailsWith<ExtractError::ScannedPdf>());
}

}  // namespace
}  // namespace tavro
