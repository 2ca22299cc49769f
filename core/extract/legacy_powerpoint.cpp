#include "core/extract/legacy_powerpoint.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "core/extract/detail/ppt_slides.hpp"
#include "core/extract/legacy.hpp"
#include "core/unicode.hpp"
#include "platform/cfb/byte_cursor.hpp"

// Map: text collection; an atom's lines one at a time; doubles; one slide into the
// builder; the reader.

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

// The lines of one text atom, taken one at a time from its record: a line costs no more
// than itself, however long the atom, and one is taken MAX_LINE_UNITS code units long at
// most (three bytes each in UTF-8 at worst), the rest of it not read.
class AtomLines {
 public:
  static constexpr std::size_t MAX_LINE_UNITS = std::size_t{8} << 20;

  AtomLines(ByteSpan stream, const PptTextAtom& atom) {
    const auto record = ppt_record_at(stream, atom.record);
    if (!record) return;
    wide_ = record->type == PPT_RT_TEXT_CHARS_ATOM;
    const std::uint64_t length = record->end - record->body;
    body_ = stream.subspan(record->body, wide_ ? length & ~std::uint64_t{1} : length);
  }

  // The next non-empty line, decoded and normalised; nothing after the last.
  std::optional<std::string> next() {
    while (const auto line = next_span()) {
      auto pieces = next_legacy_paragraph(wide_ ? decode_utf16le(*line) : decode_cp1252(*line));
      if (!pieces.empty()) return std::move(pieces.front());
    }
    return std::nullopt;
  }

  // The code units of the next line that holds any, as next() would decode them.
  std::optional<ByteSpan> next_span() {
    const std::size_t unit = wide_ ? 2 : 1;
    while (at_ < body_.size()) {
      std::size_t end = at_;
      while (end < body_.size() && !breaks_line(end)) end += unit;
      const std::size_t length = std::min(end - at_, MAX_LINE_UNITS * unit);
      cut_ = cut_ || length < end - at_;
      const ByteSpan line = body_.subspan(at_, length);
      at_ = end + unit;
      if (!line.empty()) return line;  // a run of breaks costs nothing
    }
    return std::nullopt;
  }

  bool wide() const { return wide_; }
  // The whole text as stored: atoms of equal kind and bytes have equal lines.
  ByteSpan body() const { return body_; }
  // True once a line was longer than MAX_LINE_UNITS.
  bool cut() const { return cut_; }

 private:
  // U+000D or U+000B, which are the same bytes in both encodings.
  bool breaks_line(std::size_t at) const {
    const bool high_zero = !wide_ || body_[at + 1] == 0;
    return high_zero && (body_[at] == 0x0D || body_[at] == 0x0B);
  }

  ByteSpan body_;
  bool wide_ = false;
  std::size_t at_ = 0;
  bool cut_ = false;
};

// Calls `on` with each code point of `units` as decode_utf16le or decode_cp1252 gives it.
template <class OnCodePoint>
void each_code_point(ByteSpan units, bool wide, OnCodePoint&& on) {
  if (!wide) {
    for (const std::uint8_t byte : units) on(decode_cp1252_char(byte));
    return;
  }
  const std::size_t count = units.size() / 2;
  const auto unit = [&](std::size_t i) -> char32_t {
    return units[2 * i] | (units[2 * i + 1] << 8);
  };
  for (std::size_t i = 0; i < count; ++i) {
    const char32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < count && unit(i + 1) >= 0xDC00 &&
        unit(i + 1) <= 0xDFFF) {
      on(0x10000 + ((u - 0xD800) << 10) + (unit(i + 1) - 0xDC00));
      ++i;
    } else {
      on(u >= 0xD800 && u <= 0xDFFF ? char32_t{0xFFFD} : u);
    }
  }
}

// 64-bit FNV-1a of an atom's lines, each followed by a line feed (which no normalised
// line holds), taken from the code units as normalize_whitespace would keep them: no
// line is built, so hashing an atom costs a fraction of reading it, and equal lines
// always give equal hashes.
std::uint64_t lines_hash(ByteSpan stream, const PptTextAtom& atom) {
  std::uint64_t hash = 0xCBF29CE484222325;
  const auto add = [&](char32_t c) { hash = (hash ^ c) * 0x100000001B3; };
  AtomLines lines(stream, atom);
  while (const auto line = lines.next_span()) {
    bool any = false;
    bool space = false;  // white space since the last word
    each_code_point(*line, lines.wide(), [&](char32_t c) {
      if (is_white_space(c)) {
        space = any;
        return;
      }
      if (space) add(' ');
      space = false;
      any = true;
      add(c);
    });
    if (any) add('\n');
  }
  return hash;
}

// True when the two atoms read as the same lines: the same stored text for certain,
// else compared line by line.
bool same_lines(ByteSpan stream, const PptTextAtom& a, const PptTextAtom& b) {
  AtomLines left(stream, a);
  AtomLines right(stream, b);
  if (left.wide() == right.wide() && std::ranges::equal(left.body(), right.body())) return true;
  while (true) {
    const auto x = left.next();
    const auto y = right.next();
    if (x != y) return false;
    if (!x) return true;
  }
}

// Which of the slide's `own` atoms repeat a placeholder atom still unmatched: a text box
// that repeats one is the same text stored twice (writers differ in where they keep
// it), not a second one. The placeholders are sorted by a hash of their lines; an own
// atom takes the next unmatched one of its hash when their lines are equal. Each own
// atom is compared with one placeholder at most, so only hashes made to collide could
// leave a double read twice.
std::vector<bool> doubles_of_placeholders(ByteSpan stream,
                                          const std::vector<PptTextAtom>& placeholders,
                                          const std::vector<PptTextAtom>& own) {
  std::vector<bool> doubled(own.size(), false);
  if (placeholders.empty() || own.empty()) return doubled;
  struct Key {
    std::uint64_t hash = 0;
    std::size_t placeholder = 0;
  };
  std::vector<Key> keys;
  keys.reserve(placeholders.size());
  for (std::size_t k = 0; k < placeholders.size(); ++k) {
    keys.push_back({lines_hash(stream, placeholders[k]), k});
  }
  std::ranges::stable_sort(keys, {}, &Key::hash);
  std::vector<std::uint32_t> matched(keys.size(), 0);  // at the first key of each hash
  for (std::size_t k = 0; k < own.size(); ++k) {
    const auto [first, last] =
        std::ranges::equal_range(keys, lines_hash(stream, own[k]), {}, &Key::hash);
    if (first == last) continue;
    auto& used = matched[static_cast<std::size_t>(first - keys.begin())];
    if (used < static_cast<std::size_t>(last - first) &&
        same_lines(stream, placeholders[(first + used)->placeholder], own[k])) {
      ++used;
      doubled[k] = true;
    }
  }
  return doubled;
}

// Pushes slide `number`: its heading, then the lines of its placeholder atoms and of its
// own atoms that are no doubles, the first title atom among them all making the heading.
// Returns false when a line was cut short.
bool push_slide(ByteSpan stream, const PptSlideText& placeholders, const PptSlideText& own,
                std::uint32_t number, DocumentBuilder& builder) {
  const std::vector<bool> doubled = doubles_of_placeholders(stream, placeholders.atoms, own.atoms);
  std::vector<const PptTextAtom*> atoms;
  atoms.reserve(placeholders.atoms.size() + own.atoms.size());
  for (const auto& atom : placeholders.atoms) atoms.push_back(&atom);
  for (std::size_t k = 0; k < own.atoms.size(); ++k) {
    if (!doubled[k]) atoms.push_back(&own.atoms[k]);
  }
  const auto title = std::ranges::find_if(atoms, [](const auto* atom) { return atom->title; });

  bool whole = true;
  const std::size_t first_block = builder.blocks().size();
  std::string heading = fmt::format("Bild {}", number);
  if (title != atoms.end()) {
    // The title's lines joined by spaces, as long as one line may be.
    heading += ':';
    AtomLines lines(stream, **title);
    while (const auto line = lines.next()) {
      if (heading.size() + 1 + line->size() > 3 * AtomLines::MAX_LINE_UNITS) {
        whole = false;
        break;
      }
      heading.append(" ").append(*line);
    }
    whole = whole && !lines.cut();
  }
  builder.push_heading(2, heading);
  for (auto atom = atoms.begin(); atom != atoms.end() && !builder.full(); ++atom) {
    if (atom == title) continue;
    AtomLines lines(stream, **atom);
    while (auto line = lines.next()) {
      // Already normalised and never empty: numbered as push_paragraph numbers, without
      // its copy.
      const std::uint32_t paragraph = builder.take_paragraph_number();
      builder.push_block(BlockKind::Paragraph, std::move(*line), paragraph, paragraph, true);
      if (builder.full()) break;
    }
    whole = whole && !lines.cut();
  }
  builder.set_page_from(first_block, number);
  return whole;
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
      cut = !push_slide(document, placeholders, own, ++number, builder) || cut;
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
