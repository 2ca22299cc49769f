// Real .doc and .ppt files made once by Debian's office suite (tests/fixtures/office):
// a writer and a reader by one hand could share a misreading of the format; these
// files were written by someone else.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "core/extract/docx.hpp"
#include "core/extract/legacy_powerpoint.hpp"
#include "core/extract/legacy_word.hpp"
#include "core/extract/odf.hpp"

namespace tavro {
namespace {

Bytes fixture(const char* name) {
  std::ifstream in(std::string(TAVRO_OFFICE_FIXTURES) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> texts(const ExtractResult& result) {
  std::vector<std::string> out;
  if (!result) {
    ADD_FAILURE() << result.error().text();
    return out;
  }
  for (const auto& block : result->blocks) out.push_back(block.text);
  return out;
}

TEST(OfficeFixtures, WordDocumentGivesItsParagraphsAndTable) {
  const Bytes bytes = fixture("rapport.doc");
  const auto result = extract_word97(bytes, "rapport");
  EXPECT_THAT(
      texts(result),
      ::testing::ElementsAre("Kvartalsrapporten visar att försäljningen ökade med tolv procent.",
                             "Läs mer på vår webbplats före mötet.",  // the link's code is gone
                             "Region: Norr; Intäkt: 1200 €", "Region: Söder; Intäkt: 950 €",
                             "Nästa steg är att anställa två säljare i Göteborg."));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->blocks[2].kind, BlockKind::TableRow);
  EXPECT_EQ(result->title, "rapport");
}

// One document saved as .doc, .docx and .odt: an empty cell in mid-row, a cell of two
// paragraphs, a merged cell, a row whose first cell is empty, a nested table, two tables
// apart, and a tracked deletion. The three readers give the same blocks.
TEST(OfficeFixtures, WordTablesReadAlikeInAllThreeFormats) {
  const std::vector<std::string> expected{
      "Före tabellen.",
      "Namn: Eva; Stad: Umeå",
      "Namn: Nils; Ålder: 52; Stad: Rad ett Rad två",
      "Namn: Sammanslagen; Stad: Luleå",
      "Ålder: 33; Stad: Kiruna",
      "Vara: Kaffe mörkrost ljusrost 500 g; Pris: 59 kr",
      "Ändring infogad klar.",
  };
  const auto doc = extract_word97(fixture("tabeller.doc"), "tabeller");
  EXPECT_THAT(texts(doc), ::testing::ElementsAreArray(expected));
  EXPECT_THAT(texts(extract_docx(fixture("tabeller.docx"), "tabeller")),
              ::testing::ElementsAreArray(expected));
  EXPECT_THAT(texts(extract_odf(fixture("tabeller.odt"), "tabeller")),
              ::testing::ElementsAreArray(expected));
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->blocks[1].kind, BlockKind::TableRow);
  EXPECT_EQ(doc->blocks[1].locator.line_start, 2u);
}

TEST(OfficeFixtures, PresentationGivesEverySlideWithItsPage) {
  const Bytes bytes = fixture("presentation.ppt");
  const auto result = extract_powerpoint97(bytes, "presentation");
  // The suite writes the first slide's frames as title and body placeholders, the
  // second's as text of type "other" (no title), and the third slide is empty.
  EXPECT_THAT(
      texts(result),
      ::testing::ElementsAre("Bild 1: Budget för våren", "Hyran höjs i april", "Elpriset sjunker",
                             "Bild 2", "Personal", "Två nya kollegor börjar i maj", "Bild 3"));
  ASSERT_TRUE(result);
  const std::uint32_t pages[] = {1, 1, 1, 2, 2, 2, 3};
  ASSERT_EQ(result->blocks.size(), std::size(pages));
  for (std::size_t k = 0; k < result->blocks.size(); ++k) {
    EXPECT_EQ(result->blocks[k].locator.page, pages[k]);
  }
  EXPECT_EQ(result->title, "presentation");
}

}  // namespace
}  // namespace tavro
