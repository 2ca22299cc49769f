// The parts of a DOCX package that are the same for every document, and the frame of
// the one that is not. Byte for byte as docs/formats/docx.md lists them.
#pragma once

#include <string_view>

namespace tavro::detail {

// "[Content_Types].xml", "_rels/.rels", "word/_rels/document.xml.rels",
// "word/styles.xml" and "word/numbering.xml", each with its declaration.
std::string_view docx_content_types();
std::string_view docx_package_relationships();
std::string_view docx_document_relationships();
std::string_view docx_styles();
std::string_view docx_numbering();

// "word/document.xml" is DOCUMENT_START, the paragraphs, then DOCUMENT_END (the A4
// section properties).
extern const std::string_view DOCUMENT_START;
extern const std::string_view DOCUMENT_END;

}  // namespace tavro::detail
