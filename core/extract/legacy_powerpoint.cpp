#include "core/extract/legacy_powerpoint.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <unordered_map>

#include "core/extract/legacy.hpp"
#include "platform/cfb/byte_cursor.hpp"

// Map: record walks (slides, text); the slide list and the persist directory; the
// reader.

namespace tavro {
namespace {

using platform::ByteCursor;

constexpr std::uint16_t RT_DOCUMENT = 0x03E8;
constexpr std::uint16_t RT_SLIDE = 0x03EE;
constexpr std::uint16_t RT_SLIDE_PERSIST_ATOM = 0x03F3;
constexpr std::uint16_t RT_TEXT_HEADER_ATOM = 0x0F9F;
constexpr std::uint16_t RT_TEXT_CHARS_ATOM = 0x0FA0;
constexpr std::uint16_t RT_TEXT_BYTES_ATOM = 0x0FA8;
constexpr std::uint16_t RT_SLIDE_LIST_WITH_TEXT = 0x0FF0;
constexpr std::uint16_t RT_PERSIST_DIRECTORY_ATOM = 0x1772;
constexpr int MAX_DEPTH = 24;
constexpr std::string_view DUAL_STORAGE = "/PP97_DUALSTORAGE";

constexpr std::string_view NO_PPT_STREAM_TEXT =
    "filen är ingen PowerPoint-presentation (PowerPoint Document saknas)";
constexpr std::string_view ENCRYPTED_TEXT = "presentationen är lösenordsskyddad (krypterad)";
constexpr std::string_view NO_SLIDES_TEXT = "inga bilder hittades i presentationen";

struct Record {
  std::uint16_t ver_instance = 0;
  std::uint16_t type = 0;
  std::uint64_t body = 0;  // start of the body
  std::uint64_t end = 0;   // end of the body
  bool container() const { return (ver_instance & 0x0F) == 0x0F; }
  std::uint16_t instance() const { return static_cast<std::uint16_t>(ver_instance >> 4); }
};

// The record whose header starts at `p`, or nothing when its header or body runs past
// the end of the stream.
std::optional<Record> record_at(const ByteCursor& in, std::uint64_t p) {
  const auto ver = in.u16_at(p);
  const auto type = in.u16_at(p + 2);
  const auto length = in.u32_at(p + 4);
  if (!ver || !type || !length || !in.holds(p + 8, *length)) return std::nullopt;
  return Record{*ver, *type, p + 8, p + 8 + *length};
}

bool announced_title(const PptSlideText& state) {
  return state.header_seen && (state.text_type == 0 || state.text_type == 6);
}

// ---- The slide list and the persist directory ----

// One slide's placeholder texts in the slide list, and the persist id it names.
struct SlideListGroup {
  std::uint32_t persist_id = 0;
  std::vector<PptTextAtom> atoms;
};

// Persist id to stream offset, from every persist directory atom at the top level (a
// later entry for an id wins); nothing when there is none or one is cut short.
std::optional<std::map<std::uint32_t, std::uint32_t>> read_persist_directory(const ByteCursor& in) {
  std::map<std::uint32_t, std::uint32_t> offsets;
  bool found = false;
  std::uint64_t p = 0;
  while (p + 8 <= in.size()) {
    const auto record = record_at(in, p);
    if (!record) break;
    if (record->type == RT_PERSIST_DIRECTORY_ATOM) {
      found = true;
      std::uint64_t q = record->body;
      while (q < record->end) {
        const auto word = in.u32_at(q);
        if (!word || q + 4 > record->end) return std::nullopt;
        const std::uint32_t first = *word & 0xFFFFF;
        const std::uint32_t count = *word >> 20;
        q += 4;
        if (std::uint64_t{count} * 4 > record->end - q) return std::nullopt;
        for (std::uint32_t k = 0; k < count; ++k, q += 4) offsets[first + k] = *in.u32_at(q);
      }
    }
    p = record->end;
  }
  if (!found) return std::nullopt;
  return offsets;
}

// The groups of the slide list (instance 0) of the last document container at the top
// level, each read by the slides' own rules.
std::vector<SlideListGroup> read_slide_list(ByteSpan stream) {
  const ByteCursor in(stream);
  std::optional<Record> list;
  std::uint64_t p = 0;
  while (p + 8 <= in.size()) {
    const auto record = record_at(in, p);
    if (!record) break;
    if (record->type == RT_DOCUMENT && record->container()) {
      for (std::uint64_t q = record->body; q + 8 <= record->end;) {
        const auto child = record_at(in, q);
        if (!child || child->end > record->end) break;
        if (child->type == RT_SLIDE_LIST_WITH_TEXT && child->instance() == 0) list = child;
        q = child->end;
      }
    }
    p = record->end;
  }
  std::vector<SlideListGroup> groups;
  if (!list) return groups;
  // Each persist atom opens a group that runs to the next one.
  struct Opening {
    std::uint64_t record = 0;    // where the persist atom starts
    std::uint64_t body_end = 0;  // where its group's records start
    std::uint32_t persist_id = 0;
  };
  std::vector<Opening> atoms;
  for (std::uint64_t q = list->body; q + 8 <= list->end;) {
    const auto child = record_at(in, q);
    if (!child || child->end > list->end) break;
    if (child->type == RT_SLIDE_PERSIST_ATOM) {
      if (const auto id = in.u32_at(child->body); id && child->end - child->body >= 4) {
        atoms.push_back({q, child->end, *id});
      }
    }
    q = child->end;
  }
  for (std::size_t k = 0; k < atoms.size(); ++k) {
    const std::uint64_t end = k + 1 < atoms.size() ? atoms[k + 1].record : list->end;
    PptSlideText text;
    ppt_collect_text(stream, atoms[k].body_end, end, text, 0);
    groups.push_back({atoms[k].persist_id, std::move(text.atoms)});
  }
  return groups;
}

struct MatchedGroups {
  std::vector<const SlideListGroup*> of_slide;  // nullptr for a slide without a group
  bool by_directory = false;                    // else matched by order
};

// The group of each slide: by the persist directory when it can be read, else the k-th
// group to the k-th slide.
MatchedGroups match_groups(ByteSpan stream, const std::vector<PptSlideRange>& slides,
                           const std::vector<SlideListGroup>& groups) {
  MatchedGroups matched{std::vector<const SlideListGroup*>(slides.size(), nullptr), false};
  const auto directory = read_persist_directory(ByteCursor(stream));
  if (!directory) {
    for (std::size_t k = 0; k < slides.size() && k < groups.size(); ++k) {
      matched.of_slide[k] = &groups[k];
    }
    return matched;
  }
  matched.by_directory = true;
  std::map<std::uint64_t, std::size_t> slide_at;  // header offset to slide index
  for (std::size_t k = 0; k < slides.size(); ++k) slide_at.emplace(slides[k].header, k);
  for (const auto& group : groups) {
    const auto offset = directory->find(group.persist_id);
    if (offset == directory->end()) continue;
    const auto slide = slide_at.find(offset->second);
    if (slide != slide_at.end() && !matched.of_slide[slide->second]) {
      matched.of_slide[slide->second] = &group;
    }
  }
  return matched;
}

// The slides' indexes in the order the presentation shows them. Moving a slide rewrites
// the slide list but leaves the containers where they were, so the list's order is the
// one shown; it is taken only when the directory ties every slide found to a group, else
// the stream's order stands.
std::vector<std::size_t> shown_order(const MatchedGroups& matched,
                                     const std::vector<SlideListGroup>& groups) {
  std::vector<std::size_t> order(matched.of_slide.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  const bool all_listed =
      std::ranges::none_of(matched.of_slide, [](const auto* group) { return group == nullptr; });
  if (!matched.by_directory || !all_listed) return order;
  const auto position = [&](std::size_t slide) { return matched.of_slide[slide] - groups.data(); };
  std::ranges::sort(order, {}, position);
  return order;
}

// An atom's lines as one key; a normalised line holds no line feed.
std::string lines_key(const PptTextAtom& atom) {
  std::string key;
  for (const auto& line : atom.lines) key.append(line).push_back('\n');
  return key;
}

}  // namespace

// ---- Record walks ----

namespace {

// Every slide makes a heading block, so past the builder's block limit a slide could not
// be kept: the walk stops one slide later, which the builder then notes as the rest not
// read, rather than list millions of empty slides first.
constexpr std::size_t MAX_SLIDES = MAX_BLOCKS + 1;

void walk_slides(const ByteCursor& in, std::uint64_t start, std::uint64_t end, int depth,
                 std::vector<PptSlideRange>& slides) {
  if (depth > MAX_DEPTH) return;
  std::uint64_t p = start;
  while (p + 8 <= end && slides.size() < MAX_SLIDES) {
    const auto record = record_at(in, p);
    if (!record) break;
    if (record->type == RT_SLIDE) {
      slides.push_back({p, record->body, record->end});
    } else if (record->container()) {
      walk_slides(in, record->body, record->end, depth + 1, slides);
    }
    p = record->end;
  }
}

}  // namespace

std::vector<PptSlideRange> ppt_walk_slides(ByteSpan stream, std::uint64_t start, std::uint64_t end,
                                           int depth) {
  std::vector<PptSlideRange> slides;
  walk_slides(ByteCursor(stream), start, end, depth, slides);
  return slides;
}

void ppt_collect_text(ByteSpan stream, std::uint64_t start, std::uint64_t end, PptSlideText& state,
                      int depth) {
  if (depth > MAX_DEPTH || end < start || end - start < 8) return;
  const ByteCursor in(stream);
  std::uint64_t p = start;
  while (true) {
    const auto record = record_at(in, p);
    if (!record) return;
    const std::uint64_t length = record->end - record->body;
    if (record->type == RT_TEXT_HEADER_ATOM && length >= 4) {
      state.header_seen = true;
      state.text_type = *in.u32_at(record->body);
    } else if (record->type == RT_TEXT_CHARS_ATOM || record->type == RT_TEXT_BYTES_ATOM) {
      const ByteSpan body = *in.bytes_at(record->body, length);
      const std::string text =
          record->type == RT_TEXT_CHARS_ATOM ? decode_utf16le(body) : decode_cp1252(body);
      state.atoms.push_back({next_legacy_paragraph(text), announced_title(state)});
      state.header_seen = false;
    } else if (record->container()) {
      ppt_collect_text(stream, record->body, record->end, state, depth + 1);
    }
    if (record->end > end || end - record->end < 8) return;
    p = record->end;
  }
}

PptSlideLines ppt_slide_lines(const std::vector<PptTextAtom>& placeholders,
                              const std::vector<PptTextAtom>& own) {
  std::vector<const PptTextAtom*> atoms;
  // A text box of the slide's own that repeats a placeholder text still unmatched is
  // the same text stored twice (writers differ in where they keep it), not a second one.
  std::unordered_map<std::string, std::size_t> unmatched;
  for (const auto& atom : placeholders) {
    atoms.push_back(&atom);
    ++unmatched[lines_key(atom)];
  }
  for (const auto& atom : own) {
    const auto same = unmatched.find(lines_key(atom));
    if (same != unmatched.end() && same->second > 0) {
      --same->second;
    } else {
      atoms.push_back(&atom);
    }
  }
  PptSlideLines slide;
  for (const PptTextAtom* atom : atoms) {
    if (atom->title && !slide.title) {
      std::string joined;
      for (const auto& line : atom->lines) {
        if (!joined.empty()) joined += ' ';
        joined += line;
      }
      slide.title = std::move(joined);
    } else {
      slide.texts.insert(slide.texts.end(), atom->lines.begin(), atom->lines.end());
    }
  }
  return slide;
}

std::vector<std::string> next_legacy_paragraph(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  while (from <= text.size()) {
    const std::size_t at = std::min(text.find_first_of("\r\v", from), text.size());
    std::string line = normalize_whitespace(text.substr(from, at - from));
    if (!line.empty()) lines.push_back(std::move(line));
    from = at + 1;
  }
  return lines;
}

// ---- The reader ----

ExtractResult extract_powerpoint97(ByteSpan bytes, std::string_view fallback_title) {
  return guard_legacy_reader([&]() -> ExtractResult {
    auto file = open_compound_file(bytes);
    if (!file) return std::unexpected(file.error());
    // A presentation saved for both PowerPoint 95 and 97 keeps the 95 records at the
    // root, which hold no slide this reader knows, and the 97 ones in a storage of
    // their own.
    std::string storage;
    if (file->exists(std::string(DUAL_STORAGE) + "/PowerPoint Document")) storage = DUAL_STORAGE;
    auto stream = read_compound_stream(*file, storage + "/PowerPoint Document");
    if (!stream) return std::unexpected(stream.error());
    if (!*stream) return unreadable(NO_PPT_STREAM_TEXT);
    if (file->exists("/EncryptedSummary") || file->exists(storage + "/EncryptedSummary")) {
      return unreadable(ENCRYPTED_TEXT);
    }
    const Bytes& document = **stream;
    const auto slides = ppt_walk_slides(document, 0, document.size(), 0);
    if (slides.empty()) return unreadable(NO_SLIDES_TEXT);
    const auto groups = read_slide_list(document);
    const auto matched = match_groups(document, slides, groups);
    const auto order = shown_order(matched, groups);

    DocumentBuilder builder;
    builder.set_title_if_unset(fallback_title);
    static const std::vector<PptTextAtom> NO_PLACEHOLDERS;
    for (std::size_t n = 0; n < order.size() && !builder.full(); ++n) {
      const std::size_t k = order[n];
      const auto number = static_cast<std::uint32_t>(n + 1);
      PptSlideText own;
      ppt_collect_text(document, slides[k].start, slides[k].end, own, 0);
      const auto* group = matched.of_slide[k];
      const PptSlideLines slide = ppt_slide_lines(group ? group->atoms : NO_PLACEHOLDERS, own.atoms);
      const std::size_t first = builder.blocks().size();
      builder.push_heading(2, slide.title ? fmt::format("Bild {}: {}", number, *slide.title)
                                          : fmt::format("Bild {}", number));
      for (const auto& text : slide.texts) builder.push_paragraph(text);
      builder.set_page_from(first, number);
    }
    return std::move(builder).finish_document(fallback_title, {});
  });
}

}  // namespace tavro
