#include "core/extract/pptx.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "core/extract/office_package_walk.hpp"

namespace tavro {
namespace {

using platform::XmlEvent;
using platform::XmlEventKind;

bool is_title_placeholder(const std::optional<std::string>& placeholder) {
  return placeholder == "ctrTitle" || placeholder == "title";
}

// The slide-number, date, header and footer boxes.
bool is_hidden_placeholder(const std::optional<std::string>& placeholder) {
  return placeholder == "dt" || placeholder == "ftr" || placeholder == "hdr" ||
         placeholder == "sldNum";
}

// One walk over a slide or notes part. A slide is walked twice: once for its title, which
// heads its blocks, then for its text, which goes into the builder as each paragraph and
// table ends, so a slide costs no more than its blocks. A shape's placeholder is known
// from its properties, which come before its text.
class SlideWalk {
 public:
  enum class Mode : std::uint8_t {
    Title,  // the text of the first title shape that has text
    Slide,  // paragraphs and tables outside the title and the hidden boxes
    Notes,  // the body placeholder's paragraphs, as "Anteckning: {}"
  };

  SlideWalk(DocumentBuilder& builder, Mode mode)
      : builder_(builder), mode_(mode), tables_(mode == Mode::Slide ? &builder : nullptr) {}

  // Malformed XML ends the walk and keeps what it found before the fault.
  void run(std::string_view xml) {
    (void)walk_xml(xml, [this](const XmlEvent& event) {
      switch (event.kind) {
        case XmlEventKind::StartElement:
        case XmlEventKind::EmptyElement: on_element(event); break;
        case XmlEventKind::EndElement: on_end(xml_local_name(event.name)); break;
        case XmlEventKind::Text:
        case XmlEventKind::EntityReference:
          if (in_paragraph_ && in_text_) {
            if (const auto text = xml_text(event)) paragraph_text_ += *text;
          }
          break;
        default: break;
      }
      return !title && !builder_.full();
    });
  }

  std::optional<std::string> title;  // found in Title mode

 private:
  void on_element(const XmlEvent& event) {
    const std::string_view name = xml_local_name(event.name);
    if (name == "sp") {
      in_shape_ = true;
      placeholder_.reset();
      shape_text_.clear();
    } else if (name == "ph") {
      placeholder_ = xml_attribute(event, "type").value_or("body");
    } else if (name == "p") {
      if (tables_.in_table() || in_shape_) {
        paragraph_text_.clear();
        paragraph_level_ = 0;
        has_bullet_ = false;
        in_paragraph_ = true;
      }
    } else if (name == "t") {
      // An empty run ends nothing: starting one would collect later text that is not
      // inside any run.
      if (event.kind == XmlEventKind::StartElement) in_text_ = true;
    } else if (name == "br") {
      if (in_paragraph_) paragraph_text_ += ' ';
    } else if (name == "pPr") {
      const auto level = xml_attribute(event, "lvl");
      paragraph_level_ = level ? parse_unsigned<std::uint32_t>(*level).value_or(0) : 0;
    } else if (name == "buChar" || name == "buAutoNum" || name == "buBlip") {
      has_bullet_ = true;
    } else if (name == "tbl") {
      tables_.open_table();
    } else if (name == "tr") {
      tables_.open_row();
    } else if (name == "tc") {
      tables_.open_cell();
    }
  }

  void on_end(std::string_view name) {
    if (name == "p") {
      if (!in_paragraph_) return;
      std::string text = normalize_whitespace(paragraph_text_);
      if (!text.empty()) {
        if (tables_.in_table()) {
          tables_.add_to_cell(text);
        } else {
          shape_paragraph(std::move(text), paragraph_level_ != 0 || has_bullet_);
        }
      }
      in_paragraph_ = false;
    } else if (name == "t") {
      in_text_ = false;
    } else if (name == "sp") {
      if (mode_ == Mode::Title && is_title_placeholder(placeholder_) && !shape_text_.empty()) {
        title = std::move(shape_text_);
      }
      shape_text_.clear();
      in_shape_ = false;
    } else if (name == "tc") {
      tables_.close_cell();
    } else if (name == "tr") {
      tables_.close_row();
    } else if (name == "tbl") {
      tables_.close_table();
    }
  }

  void shape_paragraph(std::string text, bool bullet) {
    switch (mode_) {
      case Mode::Title:
        // A title shape's paragraphs make one title.
        if (!shape_text_.empty()) shape_text_ += ' ';
        shape_text_ += text;
        break;
      case Mode::Slide:
        if (is_title_placeholder(placeholder_) || is_hidden_placeholder(placeholder_)) break;
        {
          const std::uint32_t n = builder_.take_paragraph_number();
          builder_.push_block(bullet ? BlockKind::ListItem : BlockKind::Paragraph, std::move(text),
                              n, n, true);
        }
        break;
      case Mode::Notes:
        if (placeholder_ == "body") builder_.push_paragraph(fmt::format("Anteckning: {}", text));
        break;
    }
  }

  DocumentBuilder& builder_;
  Mode mode_;
  bool in_shape_ = false;
  std::optional<std::string> placeholder_;
  std::string shape_text_;  // the open shape's paragraphs, in Title mode
  bool in_paragraph_ = false;
  bool in_text_ = false;
  std::string paragraph_text_;
  std::uint32_t paragraph_level_ = 0;
  bool has_bullet_ = false;
  TableRows tables_;  // followed in every mode, read in Slide mode
};

// The slide parts "ppt/presentation.xml" lists, through its relationships, in order;
// the list ends at one more than MAX_SLIDES, which is already too many.
std::vector<std::string> listed_slides(std::string_view presentation,
                                       const RelationshipMap& relationships) {
  std::vector<std::string> slides;
  // A fault ends the walk with the slides found so far.
  (void)walk_xml(presentation, [&](const XmlEvent& event) {
    if (slides.size() > MAX_SLIDES) return false;
    if (!is_element(event) || xml_local_name(event.name) != "sldId") return true;
    // Matched with its prefix: the one name in these readers that is.
    const auto attribute = std::find_if(event.attributes.begin(), event.attributes.end(),
                                        [](const auto& a) { return a.key == "r:id"; });
    if (attribute == event.attributes.end()) return true;
    const auto id = platform::unescape_attribute_value(attribute->raw_value);
    if (!id) return true;
    if (const auto found = relationships.find(*id); found != relationships.end()) {
      slides.push_back(resolve_relationship_target("ppt", found->second.target));
    }
    return true;
  });
  return slides;
}

using PartResult = std::expected<std::optional<std::string>, std::string>;

ExtractResult read_pptx(ByteSpan bytes, std::string_view fallback_title) {
  auto package = open_zip_package(bytes, "PPTX");
  if (!package) return std::unexpected(unreadable(std::move(package.error())));
  const auto read_part = [&](std::string_view name) -> PartResult {
    return read_zip_part(*package, name);
  };
  auto presentation = read_part("ppt/presentation.xml");
  if (!presentation) return std::unexpected(unreadable(std::move(presentation.error())));
  if (!*presentation) return std::unexpected(unreadable("ppt/presentation.xml saknas"));
  auto presentation_rels = read_part("ppt/_rels/presentation.xml.rels");
  if (!presentation_rels) return std::unexpected(unreadable(std::move(presentation_rels.error())));

  std::vector<std::string> slides =
      listed_slides(**presentation, parse_relationships(*presentation_rels));
  presentation->reset();
  presentation_rels->reset();
  if (slides.empty()) {
    slides = slide_parts_from_archive(*package);
    std::stable_sort(slides.begin(), slides.end(), [](const std::string& a, const std::string& b) {
      return slide_part_order(a, b);
    });
  }
  if (slides.size() > MAX_SLIDES) {
    return std::unexpected(unreadable("presentationen innehåller orimligt många bilder"));
  }

  DocumentBuilder builder;
  for (std::size_t i = 0; i < slides.size() && !builder.full(); ++i) {
    const auto number = static_cast<std::uint32_t>(i + 1);
    const std::string& part = slides[i];
    auto slide = read_part(part);
    if (!slide) return std::unexpected(unreadable(std::move(slide.error())));
    if (!*slide) continue;

    const std::size_t first_block = builder.blocks().size();
    SlideWalk title_walk(builder, SlideWalk::Mode::Title);
    title_walk.run(**slide);
    builder.push_heading(2, title_walk.title ? fmt::format("Bild {}: {}", number, *title_walk.title)
                                             : fmt::format("Bild {}", number));
    SlideWalk(builder, SlideWalk::Mode::Slide).run(**slide);
    slide->reset();

    const auto slash = part.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : part.substr(0, slash);
    const std::string file = slash == std::string::npos ? part : part.substr(slash + 1);
    auto slide_rels = read_part(fmt::format("{}/_rels/{}.rels", folder, file));
    if (!slide_rels) return std::unexpected(unreadable(std::move(slide_rels.error())));
    std::optional<std::string> notes_part;
    for (const auto& [id, relationship] : parse_relationships(*slide_rels)) {
      if (!relationship.type.ends_with("/notesSlide")) continue;
      notes_part = resolve_relationship_target(folder, relationship.target);
      break;
    }
    slide_rels->reset();
    if (notes_part) {
      auto notes_xml = read_part(*notes_part);
      if (!notes_xml) return std::unexpected(unreadable(std::move(notes_xml.error())));
      if (*notes_xml) SlideWalk(builder, SlideWalk::Mode::Notes).run(**notes_xml);
    }
    builder.set_page_from(first_block, number);
  }
  return std::move(builder).finish_document(fallback_title, {});
}

}  // namespace

ExtractResult extract_pptx(ByteSpan bytes, std::string_view fallback_title) {
  return read_guarded(read_pptx, bytes, fallback_title);
}

std::vector<std::string> slide_parts_from_archive(const OfficePackage& package) {
  std::vector<std::string> parts;
  for (auto& name : package.archive().names()) {
    if (name.size() >= 16 && name.starts_with("ppt/slides/slide") && name.ends_with(".xml")) {
      parts.push_back(std::move(name));
    }
  }
  return parts;
}

bool slide_part_order(std::string_view a, std::string_view b) {
  const auto number = [](std::string_view name) {
    while (name.starts_with("ppt/slides/slide")) name.remove_prefix(16);
    while (name.ends_with(".xml")) name.remove_suffix(4);
    return parse_unsigned<std::uint32_t>(name).value_or(0);
  };
  return number(a) < number(b);
}

}  // namespace tavro
