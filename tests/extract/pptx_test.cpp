// The PowerPoint reader over presentations made in code.
#include "core/extract/pptx.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/extract/office_fixtures.hpp"
#include "tests/support/matchers.hpp"

namespace tavro {
namespace {

using testing::describe;
using ::testing::ElementsAre;
using testing::HasErrorText;
using testing::make_zip;
using testing::ZipPart;

// `properties` goes before the run, where a paragraph's pPr belongs, so a test can give a level or
// a bullet. SlideContent passes lvl="1" and gets "L Nivå ett".
std::string para(const std::string& text, const std::string& properties = "") {
  return "<a:p>" + properties + "<a:r><a:t>" + text + "</a:t></a:r></a:p>";
}
// A shape; `placeholder` is the ph element ("" for a plain text box).
std::string shape(const std::string& placeholder, const std::string& paragraphs) {
  return "<p:sp><p:nvSpPr><p:nvPr>" + placeholder + "</p:nvPr></p:nvSpPr><p:txBody>" + paragraphs +
         "</p:txBody></p:sp>";
}
// The title placeholder becomes the slide's H2 heading "Bild N: text", and every later block on
// that slide carries that heading as its path.
std::string title(const std::string& text) { return shape("<p:ph type=\"title\"/>", para(text)); }
// Declares the a and p prefixes, so that parts built with para and shape parse as namespaced XML.
std::string slide(const std::string& content) {
  return "<?xml version=\"1.0\"?><p:sld xmlns:a=\"a\" xmlns:p=\"p\"><p:cSld><p:spTree>" + content +
         "</p:spTree></p:cSld></p:sld>";
}

// A presentation whose "ppt/presentation.xml" lists `order` (slide part numbers) and
// whose archive holds the slides given by number.
std::vector<ZipPart> deck(const std::vector<int>& order,
                          const std::vector<std::pair<int, std::string>>& slides,
                          const std::string& id_key = "r:id") {
  std::string list;
  std::string rels = "<Relationships>";
  for (std::size_t i = 0; i < order.size(); ++i) {
    // Relationship ids run rId10, rId11 and so on, in list position. Order {3, 1} gives rId10 →
    // slide3.xml and rId11 → slide1.xml.
    const std::string id = "rId" + std::to_string(i + 10);
    // sldId ids start at 256. `id_key` names the attribute that holds the relationship id, so a
    // test can pass a prefix that the reader does not recognise.
    list += "<p:sldId id=\"" + std::to_string(256 + i) + "\" " + id_key + "=\"" + id + "\"/>";
    rels += "<Relationship Id=\"" + id + "\" Type=\"t/slide\" Target=\"slides/slide" +
            std::to_string(order[i]) + ".xml\"/>";
  }
  std::vector<ZipPart> parts = {
      {"ppt/presentation.xml", "<p:presentation xmlns:p=\"p\" xmlns:r=\"r\"><p:sldIdLst>" + list +
                                   "</p:sldIdLst></p:presentation>"},
      {"ppt/_rels/presentation.xml.rels", rels + "</Relationships>"}};
  // Only the slides in `slides` are added, so a listed number without a part (9 in the first test)
  // names a slide that is missing from the archive.
  for (const auto& [number, xml] : slides) {
    parts.push_back({"ppt/slides/slide" + std::to_string(number) + ".xml", xml});
  }
  return parts;
}

// `deflate` chooses compressed or stored entries for make_zip.
ExtractedDocument read(const std::vector<ZipPart>& parts, bool deflate = true) {
  return testing::read_or_fail(extract_pptx, make_zip(parts, deflate));
}

// Numbers follow list position, not part number. slide3 is Bild 1 and slide1 is Bild 2. The
// missing slide9 gives no block but still takes number 3, so slide2 is Bild 4 on p4. The document
// title is the first heading.
TEST(Pptx, SlidesFollowThePresentationsOrder) {
  const auto document =
      read(deck({3, 1, 9, 2},
                {{1, slide(title("Ett"))}, {2, slide(title("Två"))}, {3, slide(title("Tre"))}}));
  EXPECT_EQ(document.title, "Bild 1: Tre");
  EXPECT_THAT(describe(document), ElementsAre("H2 Bild 1: Tre [Bild 1: Tre] #1 p1",
                                              "H2 Bild 2: Ett [Bild 2: Ett] #2 p2",
                                              "H2 Bild 4: Två [Bild 4: Två] #3 p4"));
}

// No list entry is recognised, so the slide parts found in the archive are read in numeric order:
// 1, 2, 10, not the archive's order 10, 2, 1. The .rels part beside slide1 is not counted as a
// slide.
TEST(Pptx, ArchiveOrderWhenNoSlideIsListed) {
  // A relationship id under another prefix is not recognised.
  auto parts = deck({1, 2}, {}, "rel:id");
  for (const int number : {10, 2, 1}) {
    parts.push_back({"ppt/slides/slide" + std::to_string(number) + ".xml",
                     slide(title("S" + std::to_string(number)))});
  }
  parts.push_back({"ppt/slides/_rels/slide1.xml.rels", "<Relationships/>"});
  EXPECT_THAT(describe(read(parts)),
              ElementsAre("H2 Bild 1: S1 [Bild 1: S1] #1 p1", "H2 Bild 2: S2 [Bild 2: S2] #2 p2",
                          "H2 Bild 3: S10 [Bild 3: S10] #3 p3"));
  // The comparison is numeric: slide9 comes before slide10, even though '9' sorts after '1' as
  // text.
  EXPECT_TRUE(slide_part_order("ppt/slides/slide9.xml", "ppt/slides/slide10.xml"));
  // A name without a number does not sort before a numbered one.
  EXPECT_FALSE(slide_part_order("ppt/slides/slideX.xml", "ppt/slides/slide0.xml"));
}

// The two ctrTitle paragraphs join into one heading. lvl and buChar make list items, and the blank
// paragraph is dropped. The text box's entity is decoded. dt, ftr, hdr and sldNum placeholders
// give nothing. The table's first row is its header, and "utanför" outside the table is not read.
TEST(Pptx, SlideContent) {
  const std::string first = slide(
      shape("<p:ph type=\"ctrTitle\"/>", para("Resultat") + para("för 2024")) +
      shape("<p:ph type=\"subTitle\" idx=\"1\"/>", para("Undertitel")) +
      shape("<p:ph idx=\"2\"/>", para("Nivå ett", "<a:pPr lvl=\"1\"/>") +
                                     para("Punkt", "<a:pPr><a:buChar char=\"•\"/></a:pPr>") +
                                     para("Brödtext") + para("  ")) +
      shape("", para("Ruta &amp; <a:br/>text")) + shape("<p:ph type=\"dt\"/>", para("2024-01-01")) +
      shape("<p:ph type=\"ftr\"/>", para("Fot")) + shape("<p:ph type=\"hdr\"/>", para("Huvud")) +
      shape("<p:ph type=\"sldNum\"/>", para("1")) +
      "<p:graphicFrame><a:graphic><a:tbl><a:tr><a:tc><a:txBody>" + para("Namn") +
      "</a:txBody></a:tc><a:tc>" + para("Ålder") + "</a:tc></a:tr><a:tr><a:tc>" + para("Eva") +
      "</a:tc><a:tc>" + para("41") + "</a:tc></a:tr></a:tbl></a:graphic>" + para("utanför") +
      "</p:graphicFrame>");
  // Slide 2 has no title, so its heading is just "Bild 2" and its placeholder text is a plain
  // paragraph.
  auto parts = deck({1, 2}, {{1, first}, {2, slide(shape("<p:ph/>", para("Utan rubrik")))}});
  // The notes part is found through the slide's relationships, and its relative target is resolved
  // against ppt/slides/. Its body comes after the slide's content as "Anteckning: …", and its
  // sldImg and sldNum placeholders give nothing.
  parts.push_back({"ppt/slides/_rels/slide1.xml.rels",
                   "<Relationships><Relationship Id=\"n\" Type=\"x/notesSlide\" "
                   "Target=\"../notesSlides/notesSlide7.xml\"/></Relationships>"});
  parts.push_back({"ppt/notesSlides/notesSlide7.xml",
                   slide(shape("<p:ph type=\"sldImg\"/>", "") +
                         shape("<p:ph type=\"body\" idx=\"1\"/>", para("Ring kunden")) +
                         shape("<p:ph type=\"sldNum\"/>", para("1")))});
  const auto document = read(parts);
  EXPECT_EQ(document.title, "Bild 1: Resultat för 2024");
  // "#" counts blocks across the whole document; "p" is the slide number.
  const std::string path = " [Bild 1: Resultat för 2024] #";
  EXPECT_THAT(describe(document),
              ElementsAre("H2 Bild 1: Resultat för 2024" + path + "1 p1",
                          "P Undertitel" + path + "2 p1", "L Nivå ett" + path + "3 p1",
                          "L Punkt" + path + "4 p1", "P Brödtext" + path + "5 p1",
                          "P Ruta & text" + path + "6 p1", "T Namn: Eva; Ålder: 41" + path + "7 p1",
                          "P Anteckning: Ring kunden" + path + "8 p1", "H2 Bild 2 [Bild 2] #9 p2",
                          "P Utan rubrik [Bild 2] #10 p2"));
}

// 2 000 slides are accepted, and even an empty slide gives its heading block.
TEST(Pptx, SlideLimit) {
  std::vector<int> order;
  std::vector<std::pair<int, std::string>> slides;
  for (int i = 1; i <= 2'000; ++i) {
    order.push_back(i);
    slides.emplace_back(i, slide(""));
  }
  const auto document = read(deck(order, slides), false);
  ASSERT_EQ(document.blocks.size(), 2'000u);
  EXPECT_EQ(describe(document.blocks.back()), "H2 Bild 2000 [Bild 2000] #2000 p2000");

  // Refused before any slide is read: the listed parts are missing, which reading
  // would skip without a failure.
  order.push_back(2'001);
  // At 2 001 listed slides the reader refuses the file, although none of the listed parts exists.
  EXPECT_THAT(
      extract_pptx(make_zip(deck(order, {}), false), "reserv"),
      HasErrorText("dokumentet kan inte läsas: presentationen innehåller orimligt många bilder"));
}

// `huge` is exactly MAX_PART_BYTES: 7 bytes of opening tag, the padding and 8 bytes of closing
// tag. Each read fits the per-part limit, but 2 000 reads of the same part exceed the package
// budget.
TEST(Pptx, OneHugeSlideListedOverAndOverHitsThePackageBudget) {
  const std::string open = "<p:sld>";
  const std::string huge = open + std::string(MAX_PART_BYTES - open.size() - 8, ' ') + "</p:sld>";
  std::vector<int> order(2'000, 1);
  EXPECT_THAT(
      extract_pptx(make_zip(deck(order, {{1, huge}})), "reserv"),
      HasErrorText(std::string("dokumentet kan inte läsas: ") + std::string(ARCHIVE_BOMB_TEXT)));
}

// The second argument, "reserv", is the fallback title.
TEST(Pptx, FailuresAndDamage) {
  EXPECT_THAT(extract_pptx(make_zip({{"a.xml", "<a/>"}}), "reserv"),
              HasErrorText("dokumentet kan inte läsas: ppt/presentation.xml saknas"));
  // Thirty zero bytes are not a zip archive, so the reader reports an invalid PPTX document rather
  // than a missing part.
  EXPECT_THAT(extract_pptx(Bytes(30, 0), "reserv"),
              HasErrorText("dokumentet kan inte läsas: filen är inte ett giltigt PPTX-dokument "
                           "(skadad eller lösenordsskyddad)"));
  // Malformed XML keeps what came before the fault.
  const auto document =
      read(deck({1}, {{1, slide(title("Före") + shape("", para("Kvar"))) + "</fel><p:sp>"}}));
  // Text parsed before the stray closing tag is kept, and the trailing shape is lost.
  EXPECT_THAT(describe(document),
              ElementsAre("H2 Bild 1: Före [Bild 1: Före] #1 p1", "P Kvar [Bild 1: Före] #2 p1"));
  // No slide at all: the fallback title.
  EXPECT_EQ(read(deck({}, {})).title, "reserv");
}

}  // namespace
}  // namespace tavro
