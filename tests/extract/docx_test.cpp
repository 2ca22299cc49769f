// The Word reader over packages made in code.
#include "core/extract/docx.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/extract/office_fixtures.hpp"
#include "tests/support/address_space_limit.hpp"
#include "tests/support/hostile_documents.hpp"
#include "tests/support/matchers.hpp"

namespace tavro {
namespace {

using testing::describe;
using ::testing::ElementsAre;
using testing::HasErrorText;
using testing::make_zip;
using testing::ZipPart;

// Style ids differ from their display names ("R1" is named "heading 1", "Titel" is named "Title"),
// so a heading level can only come from looking the name up through the id; the names mix English
// and Swedish and vary in case.
const std::string STYLES =
    "<w:styles xmlns:w=\"w\">"
    "<w:style w:styleId=\"Titel\"><w:name w:val=\"Title\"/></w:style>"
    "<w:style w:styleId=\"Rubrik\"><w:name w:val=\"rubrik\"/></w:style>"
    "<w:style w:styleId=\"R1\"><w:name w:val=\"heading 1\"/></w:style>"
    "<w:style w:styleId=\"R2\"><w:name w:val=\"Rubrik 2\"/></w:style>"
    "<w:style w:styleId=\"Normal\"><w:name w:val=\"Normal\"/></w:style>"
    "</w:styles>";

// One paragraph with a single run; `properties` is raw XML placed inside w:pPr, and
// xml:space="preserve" keeps leading and trailing blanks of `text`.
std::string p(const std::string& text, const std::string& properties = "") {
  return "<w:p><w:pPr>" + properties + "</w:pPr><w:r><w:t xml:space=\"preserve\">" + text +
         "</w:t></w:r></w:p>";
}
// The style reference goes first inside w:pPr, so `more` (an outline level or w:numPr) follows it.
std::string styled(const std::string& style, const std::string& text,
                   const std::string& more = "") {
  return p(text, "<w:pStyle w:val=\"" + style + "\"/>" + more);
}
// Outline levels count from 0: in the cases below, level 0 gives H1, level 2 gives H3, level 8 is
// capped at H6, and level 9 gives body text.
std::string outline(int level) { return "<w:outlineLvl w:val=\"" + std::to_string(level) + "\"/>"; }
// Each cell string is raw XML put inside w:tc, so a cell may begin with span() properties or hold
// a nested table.
std::string tbl(const std::vector<std::vector<std::string>>& rows) {
  std::string xml = "<w:tbl>";
  for (const auto& row : rows) {
    xml += "<w:tr>";
    for (const auto& cell : row) xml += "<w:tc>" + cell + "</w:tc>";
    xml += "</w:tr>";
  }
  return xml + "</w:tbl>";
}

// Cell properties spanning `columns` grid columns, put before the cell's paragraphs.
std::string span(int columns) {
  return "<w:tcPr><w:gridSpan w:val=\"" + std::to_string(columns) + "\"/></w:tcPr>";
}

// The main part and styles.xml are appended after the caller's parts; `more` is taken by value, so
// the caller's list stays as it was.
Bytes docx(const std::string& body, std::vector<ZipPart> more = {}) {
  more.push_back({"word/document.xml", "<?xml version=\"1.0\"?><w:document xmlns:w=\"w\"><w:body>" +
                                           body + "</w:body></w:document>"});
  more.push_back({"word/styles.xml", STYLES});
  return make_zip(more);
}

ExtractedDocument read(const Bytes& bytes) { return testing::read_or_fail(extract_docx, bytes); }

// Names match regardless of case and surrounding blanks; "Title" and "Rubrik" give level 0,
// numbers above 6 are capped at 6, and 0, negative, missing or out-of-range numbers (256 among
// them) give no level.
TEST(Docx, HeadingLevelsFromStyleNames) {
  struct Case {
    const char* name;
    std::optional<std::uint8_t> level;
  };
  const Case cases[] = {
      {"Title", 0},
      {"RUBRIK", 0},
      {" rubrik ", 0},
      {"Heading 1", 1},
      {"heading1", 1},
      {"Rubrik 1", 1},
      {"Heading +2", 2},
      {"Heading 7", 6},
      {"Heading 9", 6},
      {"Heading 10", std::nullopt},
      {"Heading 0", std::nullopt},
      {"Heading", std::nullopt},
      {"Heading -1", std::nullopt},
      {"Normal", std::nullopt},
      {"Heading 256", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(heading_level_from_style_name(c.name), c.level);
  }
  // An id missing from the id-to-level map is parsed as a style name, so "Heading2" gives 2 with
  // an empty map; no style at all gives no level.
  EXPECT_EQ(style_heading_level(std::string("Heading2"), {}), 2);
  EXPECT_EQ(style_heading_level(std::string("R1"), {{"R1", 1}}), 1);
  EXPECT_EQ(style_heading_level(std::nullopt, {}), std::nullopt);
}

TEST(Docx, TitlesAndHeadings) {
  struct Case {
    const char* name;
    std::string body;
    std::string title;
    std::vector<std::string> blocks;
  };
  // Each expected block reads as its kind (P, H<level>, L for list, T for table row), its text,
  // the heading path above it in brackets joined by " / ", and its number. The title comes from
  // the first level-0 style or the first H1, and otherwise stays the fallback "reserv".
  const Case cases[] = {
      {"title style sets the title and is a paragraph",
       styled("Titel", "Årsrapport") + styled("Rubrik", "Andra titeln") + p("Text"),
       "Årsrapport",
       {"P Årsrapport [] #1", "P Andra titeln [] #2", "P Text [] #3"}},
      {"a level-2 heading does not set the title; the first level 1 does",
       styled("R2", "Bakgrund") + styled("R1", "Inledning") + styled("Heading2", "Mål"),
       "Inledning",
       {"H2 Bakgrund [Bakgrund] #1", "H1 Inledning [Inledning] #2", "H2 Mål [Inledning / Mål] #3"}},
      {"without a level-1 heading the fallback title stays",
       styled("R2", "Bakgrund"),
       "reserv",
       {"H2 Bakgrund [Bakgrund] #1"}},
      {"outline levels 0, 2, 8 and 9",
       styled("Normal", "Ett", outline(0)) + p("Tre", outline(2)) + p("Nio", outline(8)) +
           p("Brödtext", outline(9)),
       "Ett",
       {"H1 Ett [Ett] #1", "H3 Tre [Ett / Tre] #2", "H6 Nio [Ett / Tre / Nio] #3",
        "P Brödtext [Ett / Tre / Nio] #4"}},
      {"the style's level wins over the outline level",
       styled("R2", "Stil", outline(0)),
       "reserv",
       {"H2 Stil [Stil] #1"}},
      {"list paragraphs",
       styled("ListParagraph", "Punkt") + p("Numrerad", "<w:numPr/>") +
           styled("R1", "Rubrik", "<w:numPr/>") + styled("Normal", "Vanlig"),
       "Rubrik",
       {"L Punkt [] #1", "L Numrerad [] #2", "H1 Rubrik [Rubrik] #3", "P Vanlig [Rubrik] #4"}},
      {"breaks and tabs separate words once",
       "<w:p><w:r><w:t>a</w:t><w:br/><w:br/><w:t>b</w:t><w:tab/><w:t>c</w:t>"
       "<w:noBreakHyphen/><w:t>d</w:t></w:r></w:p>",
       "reserv",
       {"P a b c-d [] #1"}},
      {"entities and character references",
       p("A &amp; B &#x41;&nbsp;C"),
       "reserv",
       {"P A & B AC [] #1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto document = read(docx(c.body));
    EXPECT_EQ(document.title, c.title);
    EXPECT_EQ(describe(document), c.blocks);
  }
}

// A table of one row joins its cells with " | ". With more rows, the first row labels the columns
// and each later row becomes "label: value" pairs joined by "; ", and an all-empty row yields no
// block.
TEST(Docx, Tables) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> blocks;
  };
  // In the merged-cell case, span(2) makes "Sammanslagen" fill columns 0 and 1, so it takes the
  // label "Namn" and "Luleå" lands in column 2 under "Stad". A merged header labels only column 0,
  // which leaves "41" in column 1 without a label. gridBefore=1 starts the row at column 1, so "b"
  // falls under "B".
  const Case cases[] = {
      {"a lone row keeps its empty cells", tbl({{p("a"), p(""), p("b")}}), {"T a |  | b [] #1"}},
      {"header and data",
       tbl({{p("Namn"), p("Ålder")}, {p("Eva"), p("41")}, {p(""), p("")}}),
       {"T Namn: Eva; Ålder: 41 [] #1"}},
      {"cell paragraphs join and are never headings or list items",
       tbl({{styled("R1", "Rubrik") + p("och text", "<w:numPr/>")}}),
       {"T Rubrik och text [] #1"}},
      {"a nested table adds its text to the cell",
       tbl({{p("Yttre") + tbl({{p("inre 1"), p("inre 2")}})}}) + p("Efter"),
       {"T Yttre inre 1 inre 2 [] #1", "P Efter [] #2"}},
      {"a merged cell keeps the labels of the columns after it",
       tbl({{p("Namn"), p("Ålder"), p("Stad")},
            {span(2) + p("Sammanslagen"), p("Luleå")},
            {p("Nils"), p("52"), p("Kiruna")}}),
       {"T Namn: Sammanslagen; Stad: Luleå [] #1", "T Namn: Nils; Ålder: 52; Stad: Kiruna [] #2"}},
      {"a merged header cell labels its first column only",
       tbl({{span(2) + p("Person"), p("Stad")}, {p("Eva"), p("41"), p("Umeå")}}),
       {"T Person: Eva; 41; Stad: Umeå [] #1"}},
      {"a row that begins after skipped columns",
       "<w:tbl><w:tr><w:tc>" + p("A") + "</w:tc><w:tc>" + p("B") + "</w:tc><w:tc>" + p("C") +
           "</w:tc></w:tr><w:tr><w:trPr><w:gridBefore w:val=\"1\"/></w:trPr><w:tc>" + p("b") +
           "</w:tc><w:tc>" + p("c") + "</w:tc></w:tr></w:tbl>",
       {"T B: b; C: c [] #1"}},
      {"a lone row lists a merged cell once",
       tbl({{span(3) + p("Hela raden"), p("slut")}}),
       {"T Hela raden | slut [] #1"}},
      {"a span in a nested table does not move the outer cells",
       tbl({{p("A"), p("B")},
            {p("x") + tbl({{span(5) + p("inre")}}), p("y")}}),
       {"T A: x inre; B: y [] #1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(read(docx(c.body))), c.blocks);
  }
}

// Only text from w:t counts: the empty w:t, the field instruction and the deleted text all leave
// nothing behind.
TEST(Docx, EmptyRunDoesNotCollectFieldCodes) {
  const auto document =
      read(docx("<w:p><w:r><w:t/></w:r><w:r><w:instrText> PAGE </w:instrText></w:r>"
                "<w:r><w:delText>borttaget</w:delText></w:r><w:r><w:t>Synlig</w:t></w:r></w:p>"));
  EXPECT_THAT(describe(document), ElementsAre("P Synlig [] #1"));
}

// The same box sits in both mc:Choice and mc:Fallback, yet it yields one block. The box's
// paragraph comes before the paragraph that holds it, and that paragraph keeps only its own runs:
// "Före efter".
TEST(Docx, TextBoxIsReadOnceAndItsParagraphKeepsItsText) {
  const std::string box = "<w:txbxContent>" + p("Ruta") + "</w:txbxContent>";
  const auto document = read(docx(
      "<w:p><w:r><w:t>Före</w:t></w:r><w:r><mc:AlternateContent>"
      "<mc:Choice Requires=\"wps\"><w:drawing><wps:txbx>" +
      box +
      "</wps:txbx></w:drawing></mc:Choice>"
      "<mc:Fallback><w:pict><v:textbox>" +
      box +
      "</v:textbox></w:pict></mc:Fallback>"
      "</mc:AlternateContent></w:r><w:r><w:t xml:space=\"preserve\"> efter</w:t></w:r></w:p>"));
  EXPECT_THAT(describe(document), ElementsAre("P Ruta [] #1", "P Före efter [] #2"));
}

std::string blip(const std::string& id) {
  return "<w:p><w:r><w:drawing><a:blip r:embed=\"" + id + "\"/></w:drawing></w:r></w:p>";
}

TEST(Docx, Pictures) {
  const std::string picture(6'144, 'i');
  const std::string rels =
      "<Relationships>"
      "<Relationship Id=\"bild\" Type=\"http://x/relationships/image\" Target=\"media/bild.png\"/>"
      "<Relationship Id=\"abs\" Type=\"http://x/relationships/image\" "
      "Target=\"/word/media/b.JPG\"/>"
      "<Relationship Id=\"liten\" Type=\"http://x/relationships/image\" "
      "Target=\"media/liten.png\"/>"
      "<Relationship Id=\"tif\" Type=\"http://x/relationships/image\" Target=\"media/c.tif\"/>"
      "<Relationship Id=\"extern\" Type=\"http://x/relationships/image\" TargetMode=\"external\" "
      "Target=\"media/bild.png\"/>"
      "<Relationship Id=\"annan\" Type=\"http://x/relationships/hyperlink\" "
      "Target=\"media/bild.png\"/>"
      "</Relationships>";
  const std::vector<ZipPart> parts = {{"word/_rels/document.xml.rels", rels},
                                      {"word/media/bild.png", picture},
                                      {"word/media/b.JPG", picture},
                                      {"word/media/c.tif", picture},
                                      {"word/media/liten.png", std::string(5'000, 'l')}};
  const auto document =
      read(docx(p("Först") + blip("bild") + p("Sedan") + blip("abs") + blip("liten") + blip("tif") +
                    blip("extern") + blip("annan") + blip("okänd"),
                parts));
  EXPECT_THAT(describe(document), ElementsAre("P Först [] #1", "P Sedan [] #2"));
  ASSERT_EQ(document.images.size(), 2u);
  EXPECT_EQ(document.images[0].media_type, "image/png");
  // after_block counts the blocks before the picture: "bild" follows block 1 ("Först"), and "abs"
  // follows block 2 ("Sedan").
  EXPECT_EQ(document.images[0].after_block, 1u);
  EXPECT_EQ(document.images[0].bytes.size(), picture.size());
  EXPECT_EQ(document.images[0].page, std::nullopt);
  EXPECT_EQ(document.images[1].media_type, "image/jpeg");
  EXPECT_EQ(document.images[1].after_block, 2u);

  std::string many;
  // All 41 references name the same picture; each one counts, and the list stops at
  // MAX_DOCX_IMAGES.
  for (int i = 0; i < 41; ++i) many += blip("bild");
  EXPECT_EQ(read(docx(many, parts)).images.size(), MAX_DOCX_IMAGES);
}

// A main part that names a picture millions of times (here one it cannot take) costs
// little beyond the part itself: the reader keeps no list of the references. The child
// has room for the part, one copy of it and some more, not for a list several times the
// part's size.
TEST(Docx, MillionsOfPictureReferencesKeepNothing) {
  // Each reference is 17 bytes, so the part is about 59.5 million bytes. Id "b" has no
  // relationship, so no picture is ever taken.
  constexpr std::size_t COUNT = 3'500'000;
  const std::string one = "<blip embed=\"b\"/>";
  std::string blips;
  blips.reserve(COUNT * one.size());
  for (std::size_t i = 0; i < COUNT; ++i) blips += one;
  const Bytes bytes = docx(blips);
  const std::uint64_t part = blips.size();
  // The source string is released before the fork, so the child does not map this copy on top of
  // the packaged bytes.
  blips = std::string();

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exit code 2 reports that the limit could not be set, and 1 reports a failed read or a kept
    // image. _exit skips atexit handlers and static destructors, so the child does not run the
    // test framework's teardown.
    if (!testing::leave_free_address_space(2 * part + (96u << 20))) ::_exit(2);
    const auto document = extract_docx(bytes, "t");
    ::_exit(document && document->images.empty() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A main part of 64 MiB of paragraphs nested in each other fails at the XML reader's
// depth limit, in a child that may map only 300 MiB more than the file.
TEST(Docx, NestingPastTheXmlLimitFailsWithinBoundedMemory) {
  // The argument is the target part size, 64 MiB less 1,024 bytes; the read must fail on the depth
  // limit rather than run out of mapped memory.
  const Bytes bytes = testing::docx_of_nested_paragraphs((64 << 20) - 1024);
  EXPECT_TRUE(testing::passes_in_capped_child(300u << 20, 60, [&] {
    const auto read = extract_docx(bytes, "reserv");
    return !read && read.error().text().starts_with(
                        "dokumentet kan inte läsas: ogiltig XML: elementen ligger djupare än 5000 "
                        "nivåer (rad 1");
  }));
}

// The mismatched-tag offset traces as follows: the declaration (21 bytes), w:document (24), w:body
// (8) and p("Text") (73) add up to 126, and the stray <w:p> brings it to 131, the offset where
// </w:r> begins.
TEST(Docx, Failures) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::string text;
  };
  const Case cases[] = {
      {"not a ZIP", Bytes(100, 'x'),
       "dokumentet kan inte läsas: filen är inte ett giltigt DOCX-dokument (skadad eller "
       "lösenordsskyddad)"},
      {"no main part", make_zip({{"word/styles.xml", STYLES}}),
       "dokumentet kan inte läsas: word/document.xml saknas"},
      {"mismatched end tag", docx(p("Text") + "<w:p></w:r>"),
       "dokumentet kan inte läsas: ogiltig XML: sluttaggen </w:r> passar inte till <w:p> (rad 1, "
       "byte 131)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(extract_docx(c.bytes, "reserv"), HasErrorText(c.text));
  }
  // Malformed styles are not a failure: what came before the fault counts.
  const auto document = read(make_zip(
      {{"word/document.xml", "<w:body>" + styled("A", "Rubrik") + "</w:body>"},
       {"word/styles.xml",
        "<w:styles><w:style w:styleId=\"A\"><w:name w:val=\"Heading 3\"/></w:style></w:bad>"}}));
  EXPECT_THAT(describe(document), ElementsAre("H3 Rubrik [Rubrik] #1"));
}

}  // namespace
}  // namespace tavro
