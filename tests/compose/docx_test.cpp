// The Word writer: the package read back part by part and parsed as XML, and the
// paragraphs and runs that each kind of Markdown line becomes.
#include "core/compose/docx.hpp"

#include <expat.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/platform/read_zip.hpp"

namespace tavro {
namespace {

// Feeds the whole text to expat as one final chunk; the status of that single parse is the result.
bool well_formed(std::string_view xml) {
  XML_Parser parser = XML_ParserCreate(nullptr);
  const bool ok = XML_Parse(parser, xml.data(), static_cast<int>(xml.size()), 1) == XML_STATUS_OK;
  XML_ParserFree(parser);
  return ok;
}

// On a read failure the EXPECT records it and an empty ZipContents is returned, so member-count
// checks in callers fail instead of crashing.
testing::ZipContents package(std::string_view markdown) {
  auto contents = testing::read_zip(write_docx(markdown));
  EXPECT_TRUE(contents.has_value());
  return contents.value_or(testing::ZipContents{});
}

// The paragraphs of word/document.xml, between the body's start and the section.
std::string body(std::string_view markdown) {
  const auto contents = package(markdown);
  // Any count other than six returns a marker that can never equal an expected body. Part 2 is
  // word/document.xml, as the part-order test checks.
  if (contents.members.size() != 6) return "<no package>";
  const std::string& document = contents.members[2].bytes;
  // Adding 8 skips the "<w:body>" tag itself. The section properties come after the paragraphs, so
  // the slice holds only paragraphs.
  const std::size_t start = document.find("<w:body>") + 8;
  return document.substr(start, document.find("<w:sectPr>") - start);
}

// Builds the expected XML of one run: a properties block only when some are given, and always a
// text element that preserves spaces.
std::string run(std::string_view text, std::string_view properties = "") {
  std::string xml = "<w:r>";
  if (!properties.empty()) xml += "<w:rPr>" + std::string(properties) + "</w:rPr>";
  return xml + "<w:t xml:space=\"preserve\">" + std::string(text) + "</w:t></w:r>";
}

std::string paragraph(std::string_view properties, std::string_view runs) {
  std::string xml = "<w:p>";
  if (!properties.empty()) xml += "<w:pPr>" + std::string(properties) + "</w:pPr>";
  return xml + std::string(runs) + "</w:p>";
}

std::string styled(std::string_view style) {
  return "<w:pStyle w:val=\"" + std::string(style) + "\"/>";
}

// A list item as the writer emits it: the list style plus a level and a numbering id. In the cases
// below, id 1 is the bullet list and id 2 the numbered list.
std::string item(int id, int level) {
  return styled("ListParagraph") + "<w:numPr><w:ilvl w:val=\"" + std::to_string(level) +
         "\"/><w:numId w:val=\"" + std::to_string(id) + "\"/></w:numPr>";
}

constexpr std::string_view B = "<w:b/>";
constexpr std::string_view I = "<w:i/>";
constexpr std::string_view CODE = "<w:rFonts w:ascii=\"Consolas\" w:hAnsi=\"Consolas\"/>";

TEST(WriteDocx, SixPartsInOrderEachWellFormedWithTheFixedSizes) {
  const auto contents =
      package("# Rubrik\n> Källa: *rapport*\n\n- punkt\n  1. ett & <två>\n`kod`\n");
  struct Expected {
    const char* name;
    std::size_t size;  // 0: depends on the text
  } expected[] = {
      {"[Content_Types].xml", 690},          {"_rels/.rels", 298},      {"word/document.xml", 0},
      {"word/_rels/document.xml.rels", 416}, {"word/styles.xml", 1816}, {"word/numbering.xml", 0},
  };
  ASSERT_EQ(contents.members.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(expected[i].name);
    const auto& member = contents.members[i];
    EXPECT_EQ(member.name, expected[i].name);
    EXPECT_TRUE(member.bytes.starts_with(
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"));
    EXPECT_TRUE(well_formed(member.bytes)) << member.bytes;
    // Parts with size 0 get only the checks above. The numbering part is instead compared with the
    // one from an empty text below.
    if (expected[i].size != 0) {
      EXPECT_EQ(member.bytes.size(), expected[i].size);
    }
    // Method 8 is deflate in the ZIP format, and every part carries the same fixed date and time
    // fields.
    EXPECT_EQ(member.method, 8);
    EXPECT_EQ(member.dos_date, 0x21);
    EXPECT_EQ(member.dos_time, 0);
  }
  EXPECT_EQ(contents.comment, "");
  // The numbering is the same for every document, and the empty text still gives a
  // well-formed body.
  const auto empty = package("");
  ASSERT_EQ(empty.members.size(), 6u);
  EXPECT_EQ(empty.members[5].bytes, contents.members[5].bytes);
  EXPECT_TRUE(well_formed(empty.members[2].bytes));
  // One level definition is checked in full: level 3 counts in decimal from 1, with the text "%4."
  // and a hanging indent.
  EXPECT_NE(contents.members[5].bytes.find("<w:lvl w:ilvl=\"3\"><w:start w:val=\"1\"/>"
                                           "<w:numFmt w:val=\"decimal\"/><w:lvlText "
                                           "w:val=\"%4.\"/><w:lvlJc w:val=\"left\"/><w:pPr>"
                                           "<w:ind w:left=\"1440\" w:hanging=\"360\"/>"),
            std::string::npos);
}

TEST(WriteDocx, EachKindOfLine) {
  // Each case pairs one Markdown text with the exact body paragraphs. #### is past the deepest
  // heading and stays text, and a quote starts in italic, so *...* switches italic off. List depth
  // is two spaces per level and stops at 3. A number needs one to three digits, a dot and a space.
  // Whitespace-only lines and \r vanish, and unclosed markers run to the paragraph's end. The
  // apostrophe is not escaped, and control characters other than tab are dropped.
  struct Case {
    const char* name;
    const char* markdown;
    std::string body;
  } cases[] = {
      {"headings", "# Ett\n## Två\n### Tre\n#### Fyra",
       paragraph(styled("Heading1"), run("Ett")) + paragraph(styled("Heading2"), run("Två")) +
           paragraph(styled("Heading3"), run("Tre")) + paragraph("", run("#### Fyra"))},
      {"quote starts in italic", ">  Källa: *rapport* **fet**",
       paragraph(styled("Quote"),
                 run("Källa: ", I) + run("rapport") + run(" ", I) + run("fet", "<w:b/><w:i/>"))},
      {"bullets by indent", "- a\n  * b\n    + c\n      - d\n          - e",
       paragraph(item(1, 0), run("a")) + paragraph(item(1, 1), run("b")) +
           paragraph(item(1, 2), run("c")) + paragraph(item(1, 3), run("d")) +
           paragraph(item(1, 3), run("e"))},
      {"a lone dash or plus is text, a lone star an empty item", "- \n+ \n* ",
       paragraph("", run("- ")) + paragraph("", run("+ ")) + paragraph(item(1, 0), "")},
      {"numbered items", "1. Ett\n  12. Tolv\n999. Nio",
       paragraph(item(2, 0), run("Ett")) + paragraph(item(2, 1), run("Tolv")) +
           paragraph(item(2, 0), run("Nio"))},
      {"not numbered", "1234. Ett\n1.Ett\n1) Ett",
       paragraph("", run("1234. Ett")) + paragraph("", run("1.Ett")) +
           paragraph("", run("1) Ett"))},
      {"blank lines and carriage returns", "a \r\n\r\n \t\n\nb",
       paragraph("", run("a ")) + paragraph("", run("b"))},
      {"runs", "**fet** *kursiv* `kod*med*stjärna` vanlig",
       paragraph("", run("fet", B) + run(" ") + run("kursiv", I) + run(" ") +
                         run("kod*med*stjärna", CODE) + run(" vanlig"))},
      {"unclosed markers end with the paragraph", "**fet `kod\nnästa",
       paragraph("", run("fet ", B) + run("kod", "<w:b/>" + std::string(CODE))) +
           paragraph("", run("nästa"))},
      {"escaping", "a & <b> \"c\" 'd'", paragraph("", run("a &amp; &lt;b&gt; &quot;c&quot; 'd'"))},
      {"characters XML forbids are dropped",
       "a\x01\x08\x0b\x0c\x0e\x1f"
       "b\tc",
       paragraph("", run("ab\tc"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string actual = body(c.markdown);
    EXPECT_EQ(actual, c.body);
  }
}

TEST(WriteDocx, ControlCharactersLeaveTheDocumentWellFormed) {
  std::string markdown = "# Titel";
  // Every control character from 1 to 31 is appended to the heading, with the newline swapped for
  // a space so all of them stay on that one line.
  for (char c = 1; c < 0x20; ++c) markdown += c == '\n' ? ' ' : c;
  markdown += "\n> citat\x07";
  const auto contents = package(markdown);
  ASSERT_EQ(contents.members.size(), 6u);
  EXPECT_TRUE(well_formed(contents.members[2].bytes)) << contents.members[2].bytes;
}

TEST(DocxParagraph, PropertiesOnlyWhenGiven) {
  // With no style and no numbering no pPr element is written; numbering alone gives a pPr holding
  // only numPr.
  EXPECT_EQ(docx_paragraph({}, {}, ""), "<w:p></w:p>");
  EXPECT_EQ(docx_paragraph({}, DocxNumbering{2, 1}, "R"),
            "<w:p><w:pPr><w:numPr><w:ilvl w:val=\"1\"/><w:numId w:val=\"2\"/></w:numPr>"
            "</w:pPr>R</w:p>");
}

}  // namespace
}  // namespace tavro
