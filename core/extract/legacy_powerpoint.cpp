#include "core/extract/legacy_powerpoint.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "core/extract/detail/ppt_slides.hpp"
#include "core/extract/legacy.hpp"
#include "platform/cfb/byte_cursor.hpp"

// Map: text collection; one slide's atoms (doubles, title) into the builder; the reader.

namespace tavro {
namespace {

using platform::ByteCursor;

constexpr std::string_view DUAL_STORAGE = "/PP97_DUALSTORAGE";

constexpr std::string_view NO_PPT_STREAM_TEXT =
    "filen är ingen PowerPoint-presentation (PowerPoint Document saknas)";
constexpr std::string_view ENCRYPTED_TEXT = "presentationen är lösenordsskyddad (krypterad)";
constexpr std::string_view NO_SLIDES_TEXT = "inga bilder hittades i presentationen";

bool announced_title(const PptSlideText& state) {
  return state.header_seen && (state.text_type == 0 || state.text_type == 6);
}

}  // namespace

// ---- Text collection ----

void ppt_collect_text(ByteSpan stream, std::uint64_t start, std::uint64_t end, PptSlideText& state,
                      int depth) {
  if (depth > PPT_MAX_DEPTH || end < start || end - start < 8 || state.cut) return;
  const ByteCursor in(stream);
  std::uint64_t p = start;
  while (true) {
    const auto record = ppt_record_at(stream, p);
    if (!record) return;
    if (record->type == PPT_RT_TEXT_HEADER_ATOM && record->end - record->body >= 4) {
      state.header_seen = true;
      state.text_type = *in.u32_at(record->body);
    } else if (record->type == PPT_RT_TEXT_CHARS_ATOM || record->type == PPT_RT_TEXT_BYTES_ATOM) {
      if (state.atoms.size() == MAX_SLIDE_TEXT_ATOMS) {
        state.cut = true;
        return;
      }
      state.atoms.push_back({p, announced_title(state)});
      state.header_seen = false;
    } else if (record->container()) {
      ppt_collect_text(stream, record->body, record->end, state, depth + 1);
      if (state.cut) return;
    }
    if (record->end > end || end - record->end < 8) return;
    p = record->end;
  }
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

// ---- One slide ----

namespace {

// The lines of the text atom collected as `atom`.
std::vector<std::string> atom_lines(ByteSpan stream, const PptTextAtom& atom) {
  const auto record = ppt_record_at(stream, atom.record);
  if (!record) return {};
  const ByteSpan body = stream.subspan(record->body, record->end - record->body);
  return next_legacy_paragraph(record->type == PPT_RT_TEXT_CHARS_ATOM ? decode_utf16le(body)
                                                                      : decode_cp1252(body));
}

// An atom's lines as one text that tells atoms apart; a normalised line holds no line
// feed.
std::string lines_key(const std::vector<std::string>& lines) {
  std::string key;
  for (const auto& line : lines) key.append(line).push_back('\n');
  return key;
}

// Which of the slide's `own` atoms repeat a placeholder atom still unmatched: a text box
// that repeats one is the same text stored twice (writers differ in where they keep
// it), not a second one. The placeholders' texts are held once, side by side, sorted;
// an own text takes the next unmatched one of its equals.
std::vector<bool> doubles_of_placeholders(ByteSpan stream,
                                          const std::vector<PptTextAtom>& placeholders,
                                          const std::vector<PptTextAtom>& own) {
  std::vector<bool> doubled(own.size(), false);
  if (placeholders.empty() || own.empty()) return doubled;
  std::string texts;
  struct Span {
    std::size_t at = 0;
    std::size_t length = 0;
  };
  std::vector<Span> keys;
  keys.reserve(placeholders.size());
  for (const auto& atom : placeholders) {
    const std::string key = lines_key(atom_lines(stream, atom));
    keys.push_back({texts.size(), key.size()});
    texts += key;
  }
  const auto text_of = [&](const Span& span) {
    return std::string_view(texts).substr(span.at, span.length);
  };
  std::ranges::sort(keys, {}, text_of);
  std::vector<std::uint32_t> matched(keys.size(), 0);  // at the first of equal keys
  for (std::size_t k = 0; k < own.size(); ++k) {
    const std::string key = lines_key(atom_lines(stream, own[k]));
    const auto [first, last] = std::ranges::equal_range(keys, std::string_view(key), {}, text_of);
    if (first == last) continue;
    auto& used = matched[static_cast<std::size_t>(first - keys.begin())];
    if (used < static_cast<std::size_t>(last - first)) {
      ++used;
      doubled[k] = true;
    }
  }
  return doubled;
}

// Pushes slide `number`: its heading, then the lines of its placeholder atoms and of its
// own atoms that are no doubles, the first title atom among them all making the heading.
void push_slide(ByteSpan stream, const PptSlideText& placeholders, const PptSlideText& own,
                std::uint32_t number, DocumentBuilder& builder) {
  const std::vector<bool> doubled = doubles_of_placeholders(stream, placeholders.atoms, own.atoms);
  std::vector<const PptTextAtom*> atoms;
  atoms.reserve(placeholders.atoms.size() + own.atoms.size());
  for (const auto& atom : placeholders.atoms) atoms.push_back(&atom);
  for (std::size_t k = 0; k < own.atoms.size(); ++k) {
    if (!doubled[k]) atoms.push_back(&own.atoms[k]);
  }
  const auto title = std::ranges::find_if(atoms, [](const auto* atom) { return atom->title; });

  const std::size_t first_block = builder.blocks().size();
  if (title == atoms.end()) {
    builder.push_heading(2, fmt::format("Bild {}", number));
  } else {
    builder.push_heading(
        2, fmt::format("Bild {}: {}", number, fmt::join(atom_lines(stream, **title), " ")));
  }
  for (auto atom = atoms.begin(); atom != atoms.end() && !builder.full(); ++atom) {
    if (atom == title) continue;
    for (const auto& line : atom_lines(stream, **atom)) builder.push_paragraph(line);
  }
  builder.set_page_from(first_block, number);
}

}  // namespace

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

    DocumentBuilder builder;
    builder.set_title_if_unset(fallback_title);
    bool cut = false;
    std::uint32_t number = 0;
    const std::size_t slides = ppt_for_each_slide(document, [&](const PptShownSlide& slide) {
      PptSlideText placeholders;
      if (slide.group) {
        ppt_collect_text(document, slide.group->start, slide.group->end, placeholders, 0);
      }
      PptSlideText own;
      ppt_collect_text(document, slide.container.start, slide.container.end, own, 0);
      cut = cut || placeholders.cut || own.cut;
      push_slide(document, placeholders, own, ++number, builder);
      return !builder.full();
    });
    if (slides == 0) return unreadable(NO_SLIDES_TEXT);
    // The builder notes its own bounds; a slide cut short is noted here unless it did.
    std::vector<std::string> notes;
    if (cut && !builder.full()) notes.emplace_back(DOCUMENT_TOO_LARGE_NOTE);
    return std::move(builder).finish_document(fallback_title, std::move(notes));
  });
}

}  // namespace tavro
