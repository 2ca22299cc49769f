// The Word file of a composed document: the small Markdown subset that composition
// writes (headings, quotes, bullet and numbered items, bold, italic, inline code) as a
// minimal DOCX package of six parts, built in memory. The package's parts are listed in
// docs/formats/docx.md.
//
// Threads: any thread; pure functions. Returned bytes and texts belong to the caller.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.hpp"

namespace tavro {

// The numbering of a list paragraph: id 1 for bullets, 2 for numbered items; level 0-3.
struct DocxNumbering {
  int id = 1;
  int level = 0;
};

// The DOCX package of `markdown` (UTF-8 lines separated by line feeds). Never fails:
// blank lines make no paragraphs and the control characters XML 1.0 does not allow are
// dropped; the text is expected to be well-formed UTF-8. Running out of memory throws
// std::bad_alloc.
[[nodiscard]] Bytes write_docx(std::string_view markdown);

// The runs (`w:r`) of one paragraph's text: "**" toggles bold, "*" italic and "`" code
// (inside code, asterisks are text). Italic starts as `start_italic`; a marker left
// open stays on to the end of the text. Empty runs are not written.
[[nodiscard]] std::string docx_runs(std::string_view text, bool start_italic);

// A `w:p` holding `runs`, with `w:pPr` only when a style or numbering is given.
[[nodiscard]] std::string docx_paragraph(std::optional<std::string_view> style,
                                         std::optional<DocxNumbering> numbering,
                                         std::string_view runs);

}  // namespace tavro
