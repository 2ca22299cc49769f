/*
 * Reads the content.xml part of an OpenDocument package into blocks in one streaming pass.
 * read_odf opens the package, reads the part and hands it to ContentWalk. ContentWalk's on_event
 * sends element starts to on_element and element ends to on_end, and appends text to the innermost
 * open paragraph. Depth counters for notes, speaker notes, lists and frames, together with the
 * page number and the table state, decide in end_paragraph which block each finished paragraph
 * becomes. extract_odf wraps read_odf in read_guarded, so an exception from the walk becomes an
 * Unreadable error.
 */
#include "core/extract/odf.hpp"

#include <fmt/format.h>

#include <utility>

#include "core/extract/office_package.hpp"
#include "core/extract/office_package_walk.hpp"

namespace tavro {
namespace {

using platform::XmlEvent;
using platform::XmlEventKind;

// One open paragraph or heading. Footnotes, comments and frames hold whole paragraphs
// inside another, so each keeps its own state and the outer text survives the inner.
struct Paragraph {
  std::string text;
  bool is_heading = false;
  // Used only when is_heading is set; taken from outline-level, and 1 when that attribute is
  // absent or does not parse.
  std::uint8_t heading_level = 1;
};

// Nothing resets the counters or the paragraph stack, so one instance serves exactly one walk.
class ContentWalk {
 public:
  // Malformed XML ends the walk; the blocks made so far stay. Nesting past the XML
  // reader's limit fails the document instead: it is no damage the user could see.
  std::expected<void, std::string> run(std::string_view xml) {
    // Once the builder is full the rest is not read.
    auto walked = walk_xml(xml, [this](const XmlEvent& event) {
      on_event(event);
      return !builder.full();
    });
    if (!walked && walked.error().too_deep) return std::unexpected(walked.error().message);
    return {};
  }

  DocumentBuilder builder;
  std::uint32_t page_count = 0;

 private:
  void on_event(const XmlEvent& event) {
    // Events inside tracked-changes are dropped before any other handling, so their paragraphs
    // never open and no counter moves.
    if (tracked_changes_.skips(event)) return;
    switch (event.kind) {
      case XmlEventKind::StartElement:
      case XmlEventKind::EmptyElement: on_element(event); break;
      case XmlEventKind::EndElement: on_end(xml_local_name(event.name)); break;
      case XmlEventKind::Text:
      case XmlEventKind::EntityReference:
        // Text inside a note is dropped, but the note's paragraphs still open and close, which
        // keeps the stack balanced. Text arriving while no paragraph is open is dropped as well.
        if (!paragraphs_.empty() && note_depth_ == 0) {
          if (const auto text = xml_text(event)) paragraphs_.back().text += *text;
        }
        break;
      default: break;
    }
  }

  void on_element(const XmlEvent& event) {
    const std::string_view name = xml_local_name(event.name);
    const bool start = event.kind == XmlEventKind::StartElement;
    if (name == "h") {
      // An empty heading element opens nothing, because no end event would ever pop it.
      if (!start) return;
      const auto level = xml_attribute(event, "outline-level");
      const auto parsed = level ? parse_unsigned<std::uint8_t>(*level) : std::nullopt;
      paragraphs_.push_back(Paragraph{{}, true, parsed.value_or(1)});
    } else if (name == "p") {
      if (start) paragraphs_.push_back(Paragraph{});
    } else if (name == "s") {
      if (paragraphs_.empty()) return;
      const auto count = xml_attribute(event, "c");
      const auto parsed = count ? parse_unsigned<std::uint64_t>(*count) : std::nullopt;
      // A c of 1000 adds 50 spaces; a missing or unparsable c adds one.
      paragraphs_.back().text.append(std::min(parsed.value_or(1), MAX_ODF_SPACES), ' ');
    } else if (name == "tab" || name == "line-break") {
      if (!paragraphs_.empty()) paragraphs_.back().text += ' ';
    } else if (name == "note" || name == "annotation") {
      if (start) ++note_depth_;
    } else if (name == "notes") {
      if (start) ++speaker_notes_depth_;
    } else if (name == "list") {
      if (start) ++list_depth_;
    } else if (name == "page") {
      if (!xml_attribute(event, "name") && !xml_attribute(event, "master-page-name")) return;
      ++page_count;
      // Records where this page's blocks begin, so on_end can stamp them with the page number.
      // "Bild n" is the section heading until a title frame replaces it.
      page_start_ = builder.blocks().size();
      builder.set_section_heading(fmt::format("Bild {}", page_count));
    } else if (name == "frame") {
      if (!start) return;
      // Each frame start overwrites the flag. A nested frame without class "title" therefore
      // clears it for the rest of the outer frame.
      in_title_frame_ = xml_attribute(event, "class") == "title";
      ++frame_depth_;
    } else if (name == "table") {
      if (start) tables_.open_table();
    } else if (name == "table-row") {
      if (start) tables_.open_row();
    } else if (name == "table-cell") {
      tables_.open_cell();
      // An empty cell element still takes its column.
      if (!start) tables_.close_cell();
    } else if (name == "covered-table-cell") {
      // The place of a column a merged cell spans: no value, but the columns after it
      // keep their labels.
      tables_.skip_columns(1);
    }
  }

  void on_end(std::string_view name) {
    if (name == "h" || name == "p") {
      end_paragraph();
    } else if (name == "note" || name == "annotation") {
      // These decrements are guarded, so a stray end tag without a matching start cannot wrap a
      // counter below zero.
      if (note_depth_ > 0) --note_depth_;
    } else if (name == "notes") {
      if (speaker_notes_depth_ > 0) --speaker_notes_depth_;
    } else if (name == "list") {
      if (list_depth_ > 0) --list_depth_;
    } else if (name == "page") {
      if (page_count > 0) builder.set_page_from(page_start_, page_count);
    } else if (name == "frame") {
      if (frame_depth_ > 0) --frame_depth_;
      // Leaving the outermost frame always clears the flag. Leaving a nested frame keeps whatever
      // the latest frame start set.
      in_title_frame_ = in_title_frame_ && frame_depth_ > 0;
    } else if (name == "table") {
      tables_.close_table();
    } else if (name == "table-row") {
      tables_.close_row();
    } else if (name == "table-cell") {
      tables_.close_cell();
    }
  }

  void end_paragraph() {
    if (paragraphs_.empty()) return;
    // The paragraph is popped before the checks below, so the stack stays balanced even when its
    // text is then dropped.
    const Paragraph paragraph = std::move(paragraphs_.back());
    paragraphs_.pop_back();
    std::string text = normalize_whitespace(paragraph.text);
    if (note_depth_ > 0 || text.empty()) return;
    // The branches are tried in order. A table cell takes any paragraph, headings and speaker
    // notes included. Speaker notes win over headings. A title-frame paragraph becomes a level-2
    // heading only once a page has been counted.
    if (tables_.in_table()) {
      tables_.add_to_cell(text);
    } else if (speaker_notes_depth_ > 0) {
      builder.push_paragraph(fmt::format("Anteckning: {}", text));
    } else if (paragraph.is_heading) {
      builder.push_heading(paragraph.heading_level, text);
    } else if (page_count > 0 && in_title_frame_) {
      std::string heading = fmt::format("Bild {}: {}", page_count, text);
      builder.set_section_heading(heading);
      // The title heading takes a paragraph number, which keeps its locator in sequence with the
      // paragraphs around it.
      const std::uint32_t n = builder.take_paragraph_number();
      builder.push_block(BlockKind::Heading(2), std::move(heading), n, n, true);
    } else {
      const std::uint32_t n = builder.take_paragraph_number();
      builder.push_block(list_depth_ > 0 ? BlockKind::ListItem : BlockKind::Paragraph,
                         std::move(text), n, n, true);
    }
  }

  std::vector<Paragraph> paragraphs_;  // open paragraphs and headings, innermost last
  // Tracked changes hold deleted paragraphs and change comments: text the document no
  // longer has.
  SkippedElement tracked_changes_{"tracked-changes"};
  std::size_t note_depth_ = 0;
  std::size_t speaker_notes_depth_ = 0;
  std::size_t list_depth_ = 0;
  std::size_t frame_depth_ = 0;
  bool in_title_frame_ = false;
  // Holds a pointer to builder, which is declared earlier in the class and so is already
  // constructed when this member is built.
  TableRows tables_{&builder};
  std::size_t page_start_ = 0;
};

ExtractResult read_odf(ByteSpan bytes, std::string_view fallback_title) {
  auto package = open_zip_package(bytes, "OpenDocument");
  if (!package) return std::unexpected(unreadable(std::move(package.error())));
  auto content = read_zip_part(*package, "content.xml");
  if (!content) return std::unexpected(unreadable(std::move(content.error())));
  // A missing part is not an error for read_zip_part, so its absence here is turned into one.
  if (!*content) return std::unexpected(unreadable("content.xml saknas"));
  ContentWalk walk;
  if (auto walked = walk.run(**content); !walked) {
    return std::unexpected(unreadable(std::move(walked.error())));
  }
  // Any counted page marks a presentation, so a heading found earlier does not become the title.
  if (walk.page_count > 0) walk.builder.replace_title(fallback_title);
  return std::move(walk.builder).finish_document(fallback_title, {});
}

}  // namespace

ExtractResult extract_odf(ByteSpan bytes, std::string_view fallback_title) {
  return read_guarded(read_odf, bytes, fallback_title);
}

}  // namespace tavro
