/*
 * Reads a Word package into an ExtractedDocument. `read_docx` opens the ZIP and reads three parts:
 * `document.xml` (required), the styles (which style ids are headings) and the relationships
 * (which ids point at pictures). `DocumentWalk` then streams the document's XML events. It keeps a
 * stack of open paragraphs and, when each one ends, sends its text into a table cell or turns it
 * into a heading, list item or paragraph block, numbered by paragraph. `Pictures` takes each image
 * at its `blip` reference, tagged with the number of blocks pushed so far. The images are attached
 * after the builder finishes, since `finish_document` returns none.
 */
#include "core/extract/docx.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "core/extract/ocr.hpp"
#include "core/extract/office_package.hpp"
#include "core/extract/office_package_walk.hpp"
#include "core/unicode.hpp"

namespace tavro {
namespace {

using platform::XmlEvent;
using platform::XmlEventKind;

// Maps a style id to a heading level through the `name` element after its `style` element, e.g.
// styleId "Rubrik1" named "heading 1" maps to 1 and one named "Title" maps to 0.
DocxStyleMap read_style_map(const std::optional<std::string>& bytes) {
  DocxStyleMap styles;
  // Without a styles part the map is empty, and `style_heading_level` falls back to reading the
  // style id itself as a name.
  if (!bytes) return styles;
  std::optional<std::string> style_id;
  // A fault ends the walk and keeps what was mapped.
  (void)walk_xml(*bytes, [&](const XmlEvent& event) {
    if (!is_element(event)) return;
    const std::string_view name = xml_local_name(event.name);
    if (name == "style") {
      style_id = xml_attribute(event, "styleId");
    } else if (name == "name" && style_id) {
      if (const auto value = xml_attribute(event, "val")) {
        if (const auto level = heading_level_from_style_name(*value)) {
          // A style id met twice keeps the level of its last mapped name.
          styles.insert_or_assign(*style_id, *level);
        }
      }
    }
  });
  return styles;
}

// One open paragraph. Word nests whole paragraphs inside another (text boxes), so each
// keeps its own state and the outer one goes on collecting after the inner ends.
struct Paragraph {
  std::string text;
  std::optional<std::string> style;
  std::optional<std::uint8_t> outline_level;
  bool numbered = false;
};

// The pictures of the vision pass, each taken as its reference is met: a reference that
// gives no picture is dropped at once, so no list of references grows with a document
// that names the same picture millions of times, and after the last picture the rest
// cost nothing.
class Pictures {
 public:
  Pictures(const OfficePackage& package,
           const std::unordered_map<std::string, std::string>& relationships)
      : package_(package), relationships_(relationships) {}

  // `after_block` is the block count at the reference. A paragraph's block is pushed only when the
  // paragraph ends, so a picture inside a paragraph lands before that paragraph's text.
  void take(const std::string& id, std::size_t after_block) {
    // The cap is checked before any lookup, so references past the last kept picture cost nothing.
    if (images.size() >= MAX_DOCX_IMAGES) return;
    const auto relationship = relationships_.find(id);
    if (relationship == relationships_.end()) return;
    std::string_view target = relationship->second;
    while (target.starts_with('/')) target.remove_prefix(1);
    while (target.starts_with("word/")) target.remove_prefix(5);
    const std::string part = "word/" + std::string(target);
    const auto dot = part.rfind('.');
    // The media type comes from the text after the last dot. A part without one, or with an
    // extension `vision_media_type` rejects, gives no picture.
    if (dot == std::string::npos) return;
    auto media_type = vision_media_type(std::string_view(part).substr(dot + 1));
    if (!media_type) return;
    const auto entry = package_.archive().find(part);
    // The declared size is checked before any bytes are read, so entries that are too small or too
    // large are never inflated.
    if (!entry || entry->declared_size < MIN_DOCX_IMAGE_BYTES ||
        entry->declared_size > MAX_DOCX_IMAGE_BYTES) {
      return;
    }
    // Reading one byte past the limit lets the check below catch an entry whose real size exceeds
    // its declared size.
    auto bytes = package_.archive().read(entry->index, MAX_DOCX_IMAGE_BYTES + 1);
    if (!bytes || bytes->size() > MAX_DOCX_IMAGE_BYTES) return;
    images.push_back(DocumentImage{.bytes = std::move(*bytes),
                                   .media_type = std::move(*media_type),
                                   .page = std::nullopt,
                                   .after_block = after_block});
  }

  std::vector<DocumentImage> images;

 private:
  const OfficePackage& package_;
  const std::unordered_map<std::string, std::string>& relationships_;
};

// The column count of a gridSpan or gridBefore element, `fallback` when it is missing or
// unreadable.
std::uint64_t grid_count(const XmlEvent& event, std::uint64_t fallback) {
  // E.g. val="3" gives 3. A gridSpan without a readable value counts as one column, and a
  // gridBefore as none.
  const auto value = xml_attribute(event, "val");
  return value ? parse_unsigned<std::uint64_t>(*value).value_or(fallback) : fallback;
}

class DocumentWalk {
 public:
  DocumentWalk(const DocxStyleMap& styles, Pictures& pictures)
      : styles_(styles), pictures_(pictures) {}

  // Fails with the XML reader's text. Once the builder is full the rest is not read.
  std::expected<void, platform::XmlError> run(std::string_view xml) {
    return walk_xml(xml, [this](const XmlEvent& event) {
      on_event(event);
      // The check runs after each event, so the event that fills the builder is still handled
      // before the walk stops.
      return !builder.full();
    });
  }

  DocumentBuilder builder;

 private:
  void on_event(const XmlEvent& event) {
    if (fallback_.skips(event)) return;
    switch (event.kind) {
      case XmlEventKind::StartElement:
      case XmlEventKind::EmptyElement: on_element(event); break;
      case XmlEventKind::EndElement: on_end(xml_local_name(event.name)); break;
      case XmlEventKind::Text:
      case XmlEventKind::EntityReference:
        // Text counts only inside an open `t` element of an open paragraph, so text in other
        // elements, such as field instructions, is not collected.
        if (in_text_ && !paragraphs_.empty()) {
          if (const auto text = xml_text(event)) paragraphs_.back().text += *text;
        }
        break;
      default: break;
    }
  }

  void on_element(const XmlEvent& event) {
    const std::string_view name = xml_local_name(event.name);
    const bool empty = event.kind == XmlEventKind::EmptyElement;
    if (name == "p") {
      // An empty `<p/>` gets no end event, so opening an entry for it would leave that entry on
      // the stack to swallow later text.
      if (!empty) paragraphs_.emplace_back();
    } else if (name == "t") {
      // An empty run ends nothing: starting one would collect field codes and deleted
      // text further on as the document's words.
      if (!empty) in_text_ = true;
    } else if (name == "br" || name == "cr" || name == "tab") {
      // Breaks and tabs become a single space, and `normalize_whitespace` later collapses runs of
      // them.
      if (!paragraphs_.empty()) paragraphs_.back().text += ' ';
    } else if (name == "noBreakHyphen") {
      if (!paragraphs_.empty()) paragraphs_.back().text += '-';
    } else if (name == "pStyle") {
      if (!paragraphs_.empty()) paragraphs_.back().style = xml_attribute(event, "val");
    } else if (name == "numPr") {
      if (!paragraphs_.empty()) paragraphs_.back().numbered = true;
    } else if (name == "outlineLvl") {
      if (paragraphs_.empty()) return;
      const auto value = parse_outline_level(xml_attribute(event, "val"));
      // XML levels 0..8 become heading levels 1..6: 0 gives 1, 4 gives 5, and 5 through 8 all give
      // 6.
      paragraphs_.back().outline_level =
          value ? std::optional<std::uint8_t>(std::min(*value + 1, 6)) : std::nullopt;
    } else if (name == "tbl") {
      tables_.open_table();
    } else if (name == "tr") {
      tables_.open_row();
    } else if (name == "tc") {
      tables_.open_cell();
    } else if (name == "gridSpan") {
      tables_.span_cell(grid_count(event, 1));
    } else if (name == "gridBefore") {
      tables_.skip_columns(grid_count(event, 0));
    } else if (name == "blip") {
      if (const auto id = xml_attribute(event, "embed")) {
        // Only `embed` references are taken; a blip without one adds no picture.
        pictures_.take(*id, builder.blocks().size());
      }
    }
  }

  void on_end(std::string_view name) {
    if (name == "t") {
      in_text_ = false;
    } else if (name == "tc") {
      tables_.close_cell();
    } else if (name == "tr") {
      tables_.close_row();
    } else if (name == "tbl") {
      tables_.close_table();
    } else if (name == "p") {
      end_paragraph();
    }
  }

  void end_paragraph() {
    if (paragraphs_.empty()) return;
    // The innermost paragraph is the one ending. Its text is normalised, and an empty result is
    // dropped before it takes a paragraph number.
    Paragraph paragraph = std::move(paragraphs_.back());
    paragraphs_.pop_back();
    std::string text = normalize_whitespace(paragraph.text);
    if (text.empty()) return;
    // Inside a table every paragraph, even a heading-styled one, becomes part of the current cell.
    if (tables_.in_table()) {
      tables_.add_to_cell(text);
      return;
    }
    // The style outranks the outline level, e.g. style "Heading2" with outlineLvl 0 gives a
    // level-2 heading.
    if (const auto level = style_heading_level(paragraph.style, styles_)) {
      push_docx_heading(builder, *level, std::move(text));
    } else if (paragraph.outline_level) {
      push_docx_heading(builder, *paragraph.outline_level, std::move(text));
    } else {
      // Numbering properties, or a style id containing "list", make a ListItem.
      const bool list = paragraph.numbered || is_list_style(paragraph.style);
      push_docx_block(builder, list ? BlockKind::ListItem : BlockKind::Paragraph, std::move(text));
    }
  }

  const DocxStyleMap& styles_;
  Pictures& pictures_;
  std::vector<Paragraph> paragraphs_;  // open paragraphs, innermost last
  bool in_text_ = false;
  // The VML fallback of an AlternateContent repeats its DrawingML choice.
  SkippedElement fallback_{"Fallback"};
  TableRows tables_{&builder, LoneRow::AllCells};
};

ExtractResult read_docx(ByteSpan bytes, std::string_view fallback_title) {
  auto package = open_zip_package(bytes, "DOCX");
  if (!package) return std::unexpected(unreadable(std::move(package.error())));
  auto document_xml = read_zip_part(*package, "word/document.xml");
  if (!document_xml) return std::unexpected(unreadable(std::move(document_xml.error())));
  // A missing part is an empty optional rather than an error. Only `document.xml` is required;
  // missing styles or relationships just give empty maps.
  if (!*document_xml) return std::unexpected(unreadable("word/document.xml saknas"));
  auto styles_xml = read_zip_part(*package, "word/styles.xml");
  if (!styles_xml) return std::unexpected(unreadable(std::move(styles_xml.error())));
  const DocxStyleMap styles = read_style_map(*styles_xml);
  // A part is let go once read: three parts of 64 MiB would otherwise stay side by side.
  styles_xml->reset();
  auto rels_xml = read_zip_part(*package, "word/_rels/document.xml.rels");
  if (!rels_xml) return std::unexpected(unreadable(std::move(rels_xml.error())));
  const auto relationships = docx_image_relationships(*rels_xml);
  rels_xml->reset();

  Pictures pictures(*package, relationships);
  DocumentWalk walk(styles, pictures);
  // A fault in `document.xml` fails the whole read, while faults in styles and relationships only
  // cut their maps short.
  if (auto walked = walk.run(**document_xml); !walked) {
    return std::unexpected(unreadable(fmt::format("ogiltig XML: {}", walked.error().message)));
  }
  ExtractedDocument document = std::move(walk.builder).finish_document(fallback_title, {});
  document.images = std::move(pictures.images);
  return document;
}

}  // namespace

ExtractResult extract_docx(ByteSpan bytes, std::string_view fallback_title) {
  return read_guarded(read_docx, bytes, fallback_title);
}

// The name is trimmed, lowercased and stripped of spaces: "Title" or "Rubrik" gives 0, "heading 3"
// gives 3, "Rubrik 8" is capped at 6, and "heading 0" or "heading 10" give nothing.
std::optional<std::uint8_t> heading_level_from_style_name(std::string_view name) {
  std::string key;
  for (const char c : to_lower(trim_white_space(name))) {
    if (c != ' ') key += c;
  }
  if (key == "title" || key == "rubrik") return 0;
  for (const std::string_view prefix : {std::string_view("heading"), std::string_view("rubrik")}) {
    if (!key.starts_with(prefix)) continue;
    const auto number = parse_unsigned<std::uint8_t>(std::string_view(key).substr(prefix.size()));
    if (number && *number >= 1 && *number <= 9) return std::min<std::uint8_t>(*number, 6);
  }
  return std::nullopt;
}

// The map is consulted first; an unmapped id is read as a name, so the id "Heading1" still gives 1
// without any styles part.
std::optional<std::uint8_t> style_heading_level(const std::optional<std::string>& style_id,
                                                const DocxStyleMap& styles) {
  if (!style_id) return std::nullopt;
  if (const auto found = styles.find(*style_id); found != styles.end()) return found->second;
  return heading_level_from_style_name(*style_id);
}

bool is_list_style(const std::optional<std::string>& style_id) {
  // "lista" contains "list".
  return style_id && to_lower(*style_id).find("list") != std::string::npos;
}

std::optional<std::uint8_t> parse_outline_level(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const auto level = parse_unsigned<std::uint8_t>(*value);
  // Only 0..8 are accepted; 9 and above give no outline level.
  if (!level || *level >= 9) return std::nullopt;
  return level;
}

std::unordered_map<std::string, std::string> docx_image_relationships(
    const std::optional<std::string>& bytes) {
  std::unordered_map<std::string, std::string> map;
  if (!bytes) return map;
  // A fault ends the walk and keeps what was found.
  (void)walk_xml(*bytes, [&](const XmlEvent& event) {
    // Only image relationships are kept, and external targets are skipped because they name no
    // part in the package.
    if (!is_element(event) || xml_local_name(event.name) != "Relationship") return;
    const auto type = xml_attribute(event, "Type");
    if (!type || !type->ends_with("/image")) return;
    if (const auto mode = xml_attribute(event, "TargetMode");
        mode && to_lower(*mode) == "external") {
      return;
    }
    auto id = xml_attribute(event, "Id");
    auto target = xml_attribute(event, "Target");
    // For a duplicate Id, the last relationship wins.
    if (id && target) map.insert_or_assign(std::move(*id), std::move(*target));
  });
  return map;
}

// Word's rule for a lone row keeps empty cells, so a one-row table reads with all its cells.
void flatten_docx_table(DocumentBuilder& builder, std::vector<TableGridRow> rows) {
  builder.push_grid_table(rows, LoneRow::AllCells);
}

void push_docx_heading(DocumentBuilder& builder, std::uint8_t level, std::string text) {
  // Level 0 (a title style) sets the title if none is set and goes in as a plain numbered
  // Paragraph, opening no heading.
  if (level == 0) {
    builder.set_title_if_unset(text);
    push_docx_block(builder, BlockKind::Paragraph, std::move(text));
    return;
  }
  // The entry is opened before the block, so the heading's block lies under itself, with its own
  // text last in its path.
  builder.push_heading_entry(level, text);
  // Only a level-1 heading can set the title here, unlike `push_heading`, where the first heading
  // of any level sets it.
  if (level == 1) builder.set_title_if_unset(text);
  push_docx_block(builder, BlockKind::Heading(level), std::move(text));
}

void push_docx_block(DocumentBuilder& builder, BlockKind kind, std::string text) {
  // One paragraph number serves as both line_start and line_end, with the `paragraphs` flag set.
  const std::uint32_t number = builder.take_paragraph_number();
  builder.push_block(kind, std::move(text), number, number, true);
}

}  // namespace tavro
