/*
 * Turns a line-based Markdown subset into the XML of a Word document and packs it with the fixed
 * parts into a ZIP archive in memory. document_part splits the text into lines, skips blank ones
 * and sends each remaining line to append_line. append_line picks a paragraph kind from the line's
 * prefix (heading, quote, bullet, numbered item or plain) and a list level from its indentation.
 * Each paragraph is opened by open_paragraph and filled by append_runs, which cuts the text at
 * emphasis markers into runs whose text passes through append_escaped. docx_runs and
 * docx_paragraph expose these same two steps to callers that assemble paragraphs themselves.
 */
#include "core/compose/docx.hpp"

#include <algorithm>
#include <array>
#include <new>

#include "core/compose/detail/docx_parts.hpp"
#include "core/unicode.hpp"
#include "platform/zip/writer.hpp"

namespace tavro {
namespace {

// Characters XML 1.0 does not allow at all, not even escaped: they reach here from old
// document titles, file names and model output, and word processors refuse the file.
bool forbidden_in_xml(unsigned char byte) {
  // Drops C0 controls other than tab, LF and CR, such as 0x0B or 0x1B. Every byte from 0x20 up
  // passes, including each byte of a multi-byte UTF-8 sequence.
  return byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r';
}

void append_escaped(std::string& out, std::string_view text) {
  // Copied in spans between the bytes that need care: a document is mostly plain text.
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    std::string_view replacement;
    // The double quote is escaped too, because open_paragraph uses this function to write the
    // style name into an attribute value.
    switch (byte) {
      case '&': replacement = "&amp;"; break;
      case '<': replacement = "&lt;"; break;
      case '>': replacement = "&gt;"; break;
      case '"': replacement = "&quot;"; break;
      default:
        // A byte that needs no care continues without moving `plain`, so the plain span grows. A
        // forbidden byte falls through with an empty replacement and is therefore dropped. For
        // example, "a<b" appends "a", then "&lt;", then "b" at the end.
        if (!forbidden_in_xml(byte)) continue;
    }
    out.append(text.substr(plain, i - plain));
    out.append(replacement);
    plain = i + 1;
  }
  // Appends the tail after the last replaced byte, or the whole text when no byte was replaced.
  out.append(text.substr(plain));
}

// The emphasis in force for the run being collected; each marker flips one switch.
struct Switches {
  bool bold = false;
  bool italic = false;
  bool code = false;
};

void append_run(std::string& out, std::string_view text, Switches on) {
  // Empty spans, such as the one between two adjacent markers, write nothing.
  if (text.empty()) return;
  out += "<w:r>";
  if (on.bold || on.italic || on.code) {
    out += "<w:rPr>";
    if (on.bold) out += "<w:b/>";
    if (on.italic) out += "<w:i/>";
    if (on.code) out += "<w:rFonts w:ascii=\"Consolas\" w:hAnsi=\"Consolas\"/>";
    out += "</w:rPr>";
  }
  // xml:space="preserve" keeps leading and trailing spaces, which runs cut at markers often have.
  out += "<w:t xml:space=\"preserve\">";
  append_escaped(out, text);
  out += "</w:t></w:r>";
}

// The pending run text is always one span of the input between two markers.
void append_runs(std::string& out, std::string_view text, bool start_italic) {
  Switches on{.italic = start_italic};
  std::size_t pending = 0;
  // The lambda captures `on` by reference, so each call must come before the toggle; that way the
  // span is written with the emphasis it was typed in.
  const auto end_run = [&](std::size_t end) {
    append_run(out, text.substr(pending, end - pending), on);
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A backtick toggles code even inside code, which is how code closes. Asterisks are only
    // treated as markers outside code.
    if (c == '`') {
      end_run(i);
      on.code = !on.code;
    } else if (c == '*' && !on.code) {
      end_run(i);
      // A second asterisk makes the marker bold and is skipped. For example, "a **b** `*c*`" gives
      // the runs "a ", bold "b", " ", and code "*c*".
      if (i + 1 < text.size() && text[i + 1] == '*') {
        on.bold = !on.bold;
        ++i;
      } else {
        on.italic = !on.italic;
      }
    } else {
      continue;
    }
    // This is reached only after a marker. For "**", `i` already points at the second asterisk, so
    // both asterisks are skipped.
    pending = i + 1;
  }
  // Flushes the rest of the text with whatever emphasis is still open.
  end_run(text.size());
}

void open_paragraph(std::string& out, std::optional<std::string_view> style,
                    std::optional<DocxNumbering> numbering) {
  out += "<w:p>";
  // A plain paragraph gets no w:pPr at all.
  if (!style && !numbering) return;
  out += "<w:pPr>";
  // pStyle is written before numPr, which is the order the paragraph properties schema lists them
  // in.
  if (style) {
    out += "<w:pStyle w:val=\"";
    append_escaped(out, *style);
    out += "\"/>";
  }
  if (numbering) {
    out += "<w:numPr><w:ilvl w:val=\"";
    out += std::to_string(numbering->level);
    out += "\"/><w:numId w:val=\"";
    out += std::to_string(numbering->id);
    out += "\"/></w:numPr>";
  }
  out += "</w:pPr>";
}

void append_paragraph(std::string& out, std::optional<std::string_view> style,
                      std::optional<DocxNumbering> numbering, std::string_view text,
                      bool start_italic = false) {
  open_paragraph(out, style, numbering);
  append_runs(out, text, start_italic);
  out += "</w:p>";
}

// `text` without its leading White_Space characters, and how many bytes they took.
std::string_view trim_start(std::string_view text, std::size_t& removed) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    // next_code_point advances only the copy `next`, so when the loop breaks, `pos` still points
    // at the first code point that is not white space.
    if (!is_white_space(next_code_point(text, next))) break;
    pos = next;
  }
  removed = pos;
  return text.substr(pos);
}

std::string_view trim_start(std::string_view text) {
  std::size_t removed = 0;
  return trim_start(text, removed);
}

// The length of a numbered item's marker: one to three ASCII digits and ". ".
std::size_t number_marker_length(std::string_view t) {
  std::size_t digits = 0;
  while (digits < t.size() && digits < 4 && t[digits] >= '0' && t[digits] <= '9') ++digits;
  // substr cannot throw here, because `digits` is at most the size. A text that ends right after
  // the digits gives a short substring, which fails the compare.
  if (digits == 0 || digits > 3 || t.substr(digits, 2) != ". ") return 0;
  return digits + 2;
}

void append_line(std::string& out, std::string_view line) {
  std::size_t indent = 0;
  const std::string_view t = trim_start(line, indent);
  // Each level takes two bytes of leading white space, capped at 3. Four spaces give level 2,
  // eight or more give 3, and a tab counts as one byte.
  const int level = static_cast<int>(std::min<std::size_t>(indent / 2, 3));
  // Prefixes are checked longest first, so "## x" is not taken for a level-1 heading. "#### x"
  // matches none of the three and becomes a plain paragraph that keeps its hashes.
  if (t.starts_with("### ")) return append_paragraph(out, "Heading3", {}, t.substr(4));
  if (t.starts_with("## ")) return append_paragraph(out, "Heading2", {}, t.substr(3));
  if (t.starts_with("# ")) return append_paragraph(out, "Heading1", {}, t.substr(2));
  // Quotes start italic, so a later "*" turns italic off for the rest of the line.
  if (t.starts_with(">")) return append_paragraph(out, "Quote", {}, trim_start(t.substr(1)), true);
  // "- " and "+ " need text after them, but "* " does not. A line that is just "- " stays a plain
  // paragraph.
  const bool bullet =
      t.starts_with("* ") || ((t.starts_with("- ") || t.starts_with("+ ")) && t.size() > 2);
  if (bullet) {
    return append_paragraph(out, "ListParagraph", DocxNumbering{1, level}, trim_start(t.substr(2)));
  }
  if (const std::size_t marker = number_marker_length(t); marker > 0) {
    // The digits themselves are dropped; the number shown comes from numbering definition 2. The
    // text after ". " is not trimmed any further.
    return append_paragraph(out, "ListParagraph", DocxNumbering{2, level}, t.substr(marker));
  }
  // Plain text loses its leading white space, so indentation only changes the output of list
  // items.
  append_paragraph(out, {}, {}, t);
}

std::string document_part(std::string_view markdown) {
  std::string xml;
  // Markup roughly triples a text of short runs; one allocation serves most documents.
  xml.reserve(detail::DOCUMENT_START.size() + markdown.size() * 3 + detail::DOCUMENT_END.size());
  xml += detail::DOCUMENT_START;
  while (!markdown.empty()) {
    const std::size_t end = markdown.find('\n');
    std::string_view line = markdown.substr(0, end);
    // A last line without a line feed leaves nothing after it, which ends the loop.
    markdown = end == std::string_view::npos ? std::string_view{} : markdown.substr(end + 1);
    // A CR is stripped only when it comes before a line feed, so CRLF text yields the same lines
    // as LF text.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    // Lines that are blank or hold only white space are skipped, so runs of blank lines add no
    // empty paragraphs.
    if (trim_white_space(line).empty()) continue;
    append_line(xml, line);
  }
  xml += detail::DOCUMENT_END;
  return xml;
}

}  // namespace

std::string docx_runs(std::string_view text, bool start_italic) {
  std::string out;
  append_runs(out, text, start_italic);
  return out;
}

std::string docx_paragraph(std::optional<std::string_view> style,
                           std::optional<DocxNumbering> numbering, std::string_view runs) {
  std::string xml;
  open_paragraph(xml, style, numbering);
  // `runs` is inserted as is, without escaping, so it must already be run XML such as docx_runs
  // returns.
  xml += runs;
  xml += "</w:p>";
  return xml;
}

Bytes write_docx(std::string_view markdown) {
  // `document` stays alive until write_zip returns, because its entry in `parts` is built from it.
  const std::string document = document_part(markdown);
  const std::array<platform::ZipEntry, 6> parts = {{
      {"[Content_Types].xml", detail::docx_content_types()},
      {"_rels/.rels", detail::docx_package_relationships()},
      {"word/document.xml", document},
      {"word/_rels/document.xml.rels", detail::docx_document_relationships()},
      {"word/styles.xml", detail::docx_styles()},
      {"word/numbering.xml", detail::docx_numbering()},
  }};
  auto archive = platform::write_zip(parts);
  // Six fixed, distinct names into memory: the writer can only run out of memory.
  if (!archive) throw std::bad_alloc();
  return std::move(*archive);
}

}  // namespace tavro
