// The OpenDocument reader over text documents and presentations made in code.
#include "core/extract/odf.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

// Wraps body in office:document-content and office:body, inside an office:<kind> element. Only the
// office and text prefixes are declared, yet the cases use table:, draw:, presentation: and dc:
// elements. The mimetype entry always names a text document; kind alone turns the content into a
// presentation.
Bytes odf(const std::string& body, const char* kind = "text") {
  return make_zip(
      {{"mimetype", "application/vnd.oasis.opendocument.text"},
       {"content.xml",
        std::string("<?xml version=\"1.0\"?><office:document-content xmlns:office=\"o\" "
                    "xmlns:text=\"t\"><office:body><office:") +
            kind + ">" + body + "</office:" + kind + "></office:body></office:document-content>"}});
}

// The fallback title is "reserv", so a case expecting "reserv" found no heading to use.
ExtractedDocument read(const Bytes& bytes) { return testing::read_or_fail(extract_odf, bytes); }

TEST(Odf, TextDocuments) {
  // blocks holds describe lines: kind, text, heading path, paragraph number and page.
  struct Case {
    const char* name;
    std::string body;
    std::string title;
    std::vector<std::string> blocks;
  };
  // A heading with no level or an unusable one ("x", "0") is level 1, and level 9 is cut to 6,
  // nesting under "Noll". In the tables the first row supplies labels and makes no block, a cell
  // under an empty label stays bare, and paragraphs in one cell join with a space. A covered cell,
  // with its text "dold", is skipped, so "Kiruna" keeps the label of column three.
  const Case cases[] = {
      {"outline levels; the first heading of any level is the title",
       "<text:h text:outline-level=\"3\">Tre</text:h><text:h>Ingen</text:h>"
       "<text:h text:outline-level=\"0\">Noll</text:h><text:h text:outline-level=\"9\">Nio</text:h>"
       "<text:h text:outline-level=\"x\">Fel</text:h><text:p>Text</text:p>",
       "Tre",
       {"H3 Tre [Tre] #1", "H1 Ingen [Ingen] #2", "H1 Noll [Noll] #3", "H6 Nio [Noll / Nio] #4",
        "H1 Fel [Fel] #5", "P Text [Fel] #6"}},
      {"lists at any depth; a heading in a list stays a heading",
       "<text:list><text:list-item><text:p>A</text:p><text:list><text:list-item><text:p>B</text:p>"
       "</text:list-item></text:list></text:list-item><text:list-item><text:h>Rubrik</text:h>"
       "</text:list-item></text:list><text:p>Efter</text:p>",
       "Rubrik",
       {"L A [] #1", "L B [] #2", "H1 Rubrik [Rubrik] #3", "P Efter [Rubrik] #4"}},
      {"spaces, tabs and breaks",
       "<text:p>två<text:s text:c=\"2\"/>ord<text:s/>och<text:tab/>tab<text:line-break/>"
       "rad a<text:s text:c=\"0\"/>b &amp; c</text:p>",
       "reserv",
       {"P två ord och tab rad ab & c [] #1"}},
      {"an empty cell element keeps its column",
       "<table:table><table:table-row><table:table-cell><text:p>Namn</text:p></table:table-cell>"
       "<table:table-cell/><table:table-cell><text:p>Ort</text:p></table:table-cell>"
       "</table:table-row><table:table-row><table:table-cell><text:p>Eva</text:p>"
       "</table:table-cell><table:table-cell><text:p>41</text:p></table:table-cell>"
       "<table:table-cell><text:p>Umeå</text:p><text:p>centrum</text:p></table:table-cell>"
       "</table:table-row></table:table>",
       "reserv",
       {"T Namn: Eva; 41; Ort: Umeå centrum [] #1"}},
      {"a merged cell keeps the labels of the columns after it",
       "<table:table><table:table-row><table:table-cell><text:p>Namn</text:p></table:table-cell>"
       "<table:table-cell><text:p>Ålder</text:p></table:table-cell><table:table-cell><text:p>"
       "Stad</text:p></table:table-cell></table:table-row><table:table-row>"
       "<table:table-cell table:number-columns-spanned=\"2\"><text:p>Sammanslagen</text:p>"
       "</table:table-cell><table:covered-table-cell/><table:table-cell><text:p>Luleå</text:p>"
       "</table:table-cell></table:table-row><table:table-row><table:table-cell><text:p>Nils"
       "</text:p></table:table-cell><table:covered-table-cell><text:p>dold</text:p>"
       "</table:covered-table-cell><table:table-cell><text:p>Kiruna</text:p></table:table-cell>"
       "</table:table-row></table:table>",
       "reserv",
       {"T Namn: Sammanslagen; Stad: Luleå [] #1", "T Namn: Nils; Stad: Kiruna [] #2"}},
      {"a footnote is neither collected nor cuts its paragraph",
       "<text:p>Före<text:note><text:note-citation>1</text:note-citation><text:note-body>"
       "<text:p>Fotnot</text:p></text:note-body></text:note> efter</text:p>"
       "<text:p>Kommentar<office:annotation><text:p>Nej</text:p></office:annotation></text:p>",
       "reserv",
       {"P Före efter [] #1", "P Kommentar [] #2"}},
      {"a tracked deletion is left out",
       "<text:tracked-changes><text:changed-region><text:deletion><office:change-info>"
       "<dc:creator>Eva</dc:creator></office:change-info><text:p>Borttagen</text:p>"
       "</text:deletion></text:changed-region></text:tracked-changes><text:p>Kvar</text:p>",
       "reserv",
       {"P Kvar [] #1"}},
      {"malformed XML near the end keeps what came before",
       "<text:h>Rubrik</text:h><text:p>Kvar</text:p><text:p>Borta</text:span>",
       "Rubrik",
       {"H1 Rubrik [Rubrik] #1", "P Kvar [Rubrik] #2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto document = read(odf(c.body));
    EXPECT_EQ(document.title, c.title);
    EXPECT_EQ(describe(document), c.blocks);
  }
}

// Wraps content in a draw:page element with the attributes given verbatim.
std::string page(const std::string& attributes, const std::string& content) {
  return "<draw:page " + attributes + ">" + content + "</draw:page>";
}
// A draw:frame whose presentation:class selects how its text box is read.
std::string frame(const std::string& cls, const std::string& paragraphs) {
  return "<draw:frame presentation:class=\"" + cls + "\"><draw:text-box>" + paragraphs +
         "</draw:text-box></draw:frame>";
}

TEST(Odf, Presentations) {
  // The pages with draw:name become numbered slides, with a level-2 heading "Bild n: title". So
  // does the page with only a master page name, which, having no title frame, gives the path "Bild
  // 3" and no heading. Speaker notes are prefixed "Anteckning: ". The page with only a style name
  // is not counted.
  const std::string body =
      page("draw:name=\"s1\"", frame("title", "<text:p>Mål</text:p>") +
                                   frame("outline",
                                         "<text:list><text:list-item><text:p>Punkt</text:p>"
                                         "</text:list-item></text:list>")) +
      page("draw:name=\"s2\"",
           frame("title", "<text:p>Plan</text:p>") + frame("subtitle", "<text:p>Text</text:p>") +
               "<presentation:notes>" + frame("notes", "<text:p>Säg hej</text:p>") +
               "</presentation:notes>") +
      page("draw:style-name=\"x\"", frame("outline", "<text:p>Ingen sida</text:p>")) +
      page("draw:master-page-name=\"m\"", frame("outline", "<text:p>Utan rubrik</text:p>")) +
      page("draw:name=\"s4\"", frame("title", "<text:p>Slut</text:p>"));
  const auto document = read(odf(body, "presentation"));
  // Slide headings do not set the title, so the fallback stays.
  EXPECT_EQ(document.title, "reserv");
  EXPECT_THAT(describe(document),
              ElementsAre("H2 Bild 1: Mål [Bild 1: Mål] #1 p1", "L Punkt [Bild 1: Mål] #2 p1",
                          "H2 Bild 2: Plan [Bild 2: Plan] #3 p2", "P Text [Bild 2: Plan] #4 p2",
                          "P Anteckning: Säg hej [Bild 2: Plan] #5 p2",
                          // Not a page: it stays under page 2.
                          "P Ingen sida [Bild 2: Plan] #6 p2", "P Utan rubrik [Bild 3] #7 p3",
                          "H2 Bild 4: Slut [Bild 4: Slut] #8 p4"));
}

TEST(Odf, Failures) {
  // An archive without content.xml fails with that part named; ten bytes of 'x' are not an archive
  // at all.
  EXPECT_THAT(extract_odf(make_zip({{"mimetype", "x"}}), "reserv"),
              HasErrorText("dokumentet kan inte läsas: content.xml saknas"));
  EXPECT_THAT(extract_odf(Bytes(10, 'x'), "reserv"),
              HasErrorText("dokumentet kan inte läsas: filen är inte ett giltigt "
                           "OpenDocument-dokument (skadad eller lösenordsskyddad)"));
}

// A content part of 64 MiB of paragraphs nested in each other fails at the XML reader's
// depth limit, in a child that may map only 300 MiB more than the file, where each level
// cost an open paragraph and an open element.
TEST(Odf, NestingPastTheXmlLimitFailsWithinBoundedMemory) {
  const Bytes bytes = testing::odt_of_nested_paragraphs((64 << 20) - 1024);
  // The read must fail with the depth-limit text of 5000 levels, reported from row 1 because the
  // whole content is a single line.
  EXPECT_TRUE(testing::passes_in_capped_child(300u << 20, 60, [&] {
    const auto read = extract_odf(bytes, "reserv");
    return !read &&
           read.error().text().starts_with(
               "dokumentet kan inte läsas: elementen ligger djupare än 5000 nivåer (rad 1");
  }));
}

}  // namespace
}  // namespace tavro
