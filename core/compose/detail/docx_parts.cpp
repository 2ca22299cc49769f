/*
 * Holds the fixed XML of a minimal DOCX package as compile-time literals and hands it out as
 * views: the content types, the two relationship parts, the styles, the numbering definitions, and
 * the opening and closing of the document part. The macros splice shared prefixes into adjacent
 * string literals, so each constant is a single literal. Only the numbering part is assembled at
 * run time, and only once. The style IDs Heading1–3, ListParagraph and Quote and the numbering IDs
 * 1 and 2 defined here are the values docx.cpp writes into paragraphs, so renaming one means
 * changing both sides.
 */
#include "core/compose/detail/docx_parts.hpp"

#include <string>

namespace tavro::detail {
namespace {

// These are macros rather than constants because only literals can be joined by adjacent-literal
// concatenation. They are never undefined, so DOCUMENT_START below can still use them after the
// unnamed namespace closes.
#define TAVRO_DECLARATION "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
#define TAVRO_W_NAMESPACE "http://schemas.openxmlformats.org/wordprocessingml/2006/main"
#define TAVRO_RELATIONSHIP_TYPE \
  "http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
#define TAVRO_CONTENT_TYPE "application/vnd.openxmlformats-officedocument.wordprocessingml."

// Only the three word parts get an Override; .rels and every other .xml part fall back to the two
// Default entries.
constexpr std::string_view CONTENT_TYPES = TAVRO_DECLARATION
    "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
    "<Default Extension=\"rels\" "
    "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
    "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
    "<Override PartName=\"/word/document.xml\" ContentType=\"" TAVRO_CONTENT_TYPE
    "document.main+xml\"/>"
    "<Override PartName=\"/word/styles.xml\" ContentType=\"" TAVRO_CONTENT_TYPE
    "styles+xml\"/>"
    "<Override PartName=\"/word/numbering.xml\" ContentType=\"" TAVRO_CONTENT_TYPE
    "numbering+xml\"/>"
    "</Types>";

constexpr std::string_view PACKAGE_RELATIONSHIPS = TAVRO_DECLARATION
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" Type=\"" TAVRO_RELATIONSHIP_TYPE
    "officeDocument\" Target=\"word/document.xml\"/>"
    "</Relationships>";

// rId1 and rId2 only need to be unique within this part; nothing in the document part refers to
// them by ID.
constexpr std::string_view DOCUMENT_RELATIONSHIPS = TAVRO_DECLARATION
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" Type=\"" TAVRO_RELATIONSHIP_TYPE
    "styles\" Target=\"styles.xml\"/>"
    "<Relationship Id=\"rId2\" Type=\"" TAVRO_RELATIONSHIP_TYPE
    "numbering\" Target=\"numbering.xml\"/>"
    "</Relationships>";

// Every argument must be a string literal, since the macro pastes each one between literals. w:sz
// is in half-points, so Heading1's size of 40 is 20 pt. keepNext keeps a heading on the same page
// as the paragraph that follows it.
#define TAVRO_HEADING(n, before, after, outline, size)                                  \
  "<w:style w:type=\"paragraph\" w:styleId=\"Heading" n "\"><w:name w:val=\"heading " n \
  "\"/><w:basedOn w:val=\"Normal\"/><w:next w:val=\"Normal\"/><w:qFormat/><w:pPr>"      \
  "<w:keepNext/><w:spacing w:before=\"" before "\" w:after=\"" after                    \
  "\"/>"                                                                                \
  "<w:outlineLvl w:val=\"" outline "\"/></w:pPr><w:rPr><w:b/><w:sz w:val=\"" size       \
  "\"/>"                                                                                \
  "</w:rPr></w:style>"

// The document defaults give 11 pt Calibri (w:sz 22) and Swedish proofing. Normal sets nothing of
// its own and inherits them, and the headings, ListParagraph and Quote are all based on Normal.
constexpr std::string_view STYLES =
    TAVRO_DECLARATION
    "<w:styles xmlns:w=\"" TAVRO_W_NAMESPACE "\">"
    "<w:docDefaults><w:rPrDefault><w:rPr>"
    "<w:rFonts w:ascii=\"Calibri\" w:hAnsi=\"Calibri\" w:cs=\"Calibri\"/>"
    "<w:sz w:val=\"22\"/><w:lang w:val=\"sv-SE\"/></w:rPr></w:rPrDefault>"
    "<w:pPrDefault><w:pPr><w:spacing w:after=\"120\" w:line=\"276\" w:lineRule=\"auto\"/>"
    "</w:pPr></w:pPrDefault></w:docDefaults>"
    "<w:style w:type=\"paragraph\" w:default=\"1\" w:styleId=\"Normal\">"
    "<w:name w:val=\"Normal\"/></w:style>"  //
    TAVRO_HEADING("1", "360", "160", "0", "40")  //
    TAVRO_HEADING("2", "320", "120", "1", "32")  //
    TAVRO_HEADING("3", "240", "80", "2", "26")
    "<w:style w:type=\"paragraph\" w:styleId=\"ListParagraph\">"
    "<w:name w:val=\"List Paragraph\"/><w:basedOn w:val=\"Normal\"/><w:qFormat/>"
    "<w:pPr><w:spacing w:after=\"60\"/></w:pPr></w:style>"
    "<w:style w:type=\"paragraph\" w:styleId=\"Quote\">"
    "<w:name w:val=\"Quote\"/><w:basedOn w:val=\"Normal\"/><w:qFormat/>"
    "<w:pPr><w:pBdr><w:left w:val=\"single\" w:sz=\"18\" w:space=\"8\" w:color=\"888888\"/>"
    "</w:pBdr><w:ind w:left=\"360\"/></w:pPr><w:rPr><w:color w:val=\"555555\"/></w:rPr>"
    "</w:style>"
    "</w:styles>";

// Bullets alternate between a dot and a dash by level; numbered levels read %1. to %4.
std::string abstract_numbering(int id) {
  static constexpr std::string_view BULLETS[] = {"\u2022", "\u2013", "\u2022", "\u2013"};
  std::string xml = "<w:abstractNum w:abstractNumId=\"" + std::to_string(id) + "\">";
  // There are four levels, 0 to 3, which is the range append_line clamps list depth to.
  for (int level = 0; level < 4; ++level) {
    const std::string text =
        id == 1 ? std::string(BULLETS[level]) : "%" + std::to_string(level + 1) + ".";
    xml += "<w:lvl w:ilvl=\"" + std::to_string(level) + "\"><w:start w:val=\"1\"/>";
    xml += id == 1 ? "<w:numFmt w:val=\"bullet\"/>" : "<w:numFmt w:val=\"decimal\"/>";
    xml += "<w:lvlText w:val=\"" + text + "\"/><w:lvlJc w:val=\"left\"/>";
    // The left indent grows by 360 per level with a 360 hanging indent. For example, level 2 has
    // left 1080, so its marker starts at 720.
    xml += "<w:pPr><w:ind w:left=\"" + std::to_string(360 * (level + 1)) +
           "\" w:hanging=\"360\"/></w:pPr></w:lvl>";
  }
  return xml + "</w:abstractNum>";
}

std::string numbering() {
  // The first operand is one concatenated literal and the second is the std::string from
  // abstract_numbering, so the std::string operator+ is chosen. numId 1 and 2 point at the
  // abstract definitions with the same number, which matches the ids in DocxNumbering.
  return TAVRO_DECLARATION "<w:numbering xmlns:w=\"" TAVRO_W_NAMESPACE "\">" +
         abstract_numbering(1) + abstract_numbering(2) +
         "<w:num w:numId=\"1\"><w:abstractNumId w:val=\"1\"/></w:num>"
         "<w:num w:numId=\"2\"><w:abstractNumId w:val=\"2\"/></w:num>"
         "</w:numbering>";
}

}  // namespace

// The body is left open; document_part appends the paragraphs and then DOCUMENT_END.
const std::string_view DOCUMENT_START =
    TAVRO_DECLARATION "<w:document xmlns:w=\"" TAVRO_W_NAMESPACE "\"><w:body>";
// The section properties close the body as its last child, after every paragraph.
const std::string_view DOCUMENT_END =
    "<w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/>"
    "<w:pgMar w:top=\"1440\" w:right=\"1304\" w:bottom=\"1440\" w:left=\"1304\" "
    "w:header=\"708\" w:footer=\"708\" w:gutter=\"0\"/></w:sectPr></w:body></w:document>";

std::string_view docx_content_types() { return CONTENT_TYPES; }
std::string_view docx_package_relationships() { return PACKAGE_RELATIONSHIPS; }
std::string_view docx_document_relationships() { return DOCUMENT_RELATIONSHIPS; }
std::string_view docx_styles() { return STYLES; }
std::string_view docx_numbering() {
  // The string is built on the first call. A function-local static is initialised once even with
  // concurrent callers, and the returned view stays valid because the string lives until program
  // exit.
  static const std::string NUMBERING = numbering();
  return NUMBERING;
}

}  // namespace tavro::detail
