// Real .doc and .ppt files made once by Debian's office suite (tests/fixtures/office):
// a writer and a reader by one hand could share a misreading of the format; these
// files were written by someone else.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "core/extract/docx.hpp"
#include "core/extract/legacy.hpp"
#include "core/extract/legacy_powerpoint.hpp"
#include "core/extract/legacy_word.hpp"
#include "core/extract/odf.hpp"
#include "tests/support/legacy_builders.hpp"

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

// ---- The presentation as earlier saves or a title master leave it ----

// The suite's presentation stream: a document container whose slide list (instance 0,
// 84 bytes at 1298) names the slides by persist ids 4, 5 and 6, and whose masters' list
// (instance 1, 28 bytes at 896) names the main master, id 2.
Bytes presentation_stream() {
  const Bytes file = fixture("presentation.ppt");
  const auto compound = open_compound_file(file);
  EXPECT_TRUE(compound);
  if (!compound) return {};
  auto stream = read_compound_stream(*compound, "/PowerPoint Document");
  EXPECT_TRUE(stream && *stream);
  return stream && *stream ? **stream : Bytes{};
}

constexpr std::size_t MASTERS_LIST = 896;
constexpr std::size_t SLIDE_LIST = 1298;
constexpr std::size_t PERSIST_ATOM = 28;

// The slide persist atom of the slide list naming `id`.
std::size_t listed_atom(const Bytes& stream, std::uint32_t id) {
  for (std::size_t at = SLIDE_LIST + 8; at < SLIDE_LIST + 92; at += PERSIST_ATOM) {
    if (stream[at + 8] == id) return at;
  }
  ADD_FAILURE() << "no atom names " << id;
  return SLIDE_LIST + 8;
}

// Variants of the suite's presentation, each shown by the suite (7.4, converted to an
// OpenDocument presentation) with the slides expected here.
TEST(OfficeFixtures, PresentationShowsTheSlidesItsListNames) {
  const std::vector<std::string> without_the_second{
      "Bild 1: Budget för våren", "Hyran höjs i april", "Elpriset sjunker", "Bild 2"};
  struct Case {
    const char* name;
    void (*change)(Bytes& stream);
    std::vector<std::string> expected;
  } cases[] = {
      // The second slide's atom turned into a record no reader knows: its container is
      // left as a deleting save leaves it.
      {"a container no list names",
       [](Bytes& stream) { stream[listed_atom(stream, 5) + 2] = 0x77; }, without_the_second},
      // The second slide's atom moved into the masters' list: its container is a title
      // master, and the records between the two lists move up to make room.
      {"a title master",
       [](Bytes& stream) {
         const std::size_t moved = listed_atom(stream, 5);
         Bytes atom(stream.begin() + moved, stream.begin() + moved + PERSIST_ATOM);
         stream.erase(stream.begin() + moved, stream.begin() + moved + PERSIST_ATOM);
         stream[SLIDE_LIST + 4] = 56;
         stream.insert(stream.begin() + MASTERS_LIST + 8 + PERSIST_ATOM, atom.begin(), atom.end());
         stream[MASTERS_LIST + 4] = 56;
       },
       without_the_second},
      {"the list's order reversed",
       [](Bytes& stream) {
         std::swap(stream[listed_atom(stream, 4) + 8], stream[listed_atom(stream, 6) + 8]);
       },
       {"Bild 1", "Bild 2", "Personal", "Två nya kollegor börjar i maj", "Bild 3: Budget för våren",
        "Hyran höjs i april", "Elpriset sjunker"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes stream = presentation_stream();
    ASSERT_GT(stream.size(), SLIDE_LIST + 92);
    c.change(stream);
    EXPECT_THAT(texts(extract_powerpoint97(testing::build_ppt_file(stream), "p")),
                ::testing::ElementsAreArray(c.expected));
  }
}

}  // namespace
}  // namespace tavro
