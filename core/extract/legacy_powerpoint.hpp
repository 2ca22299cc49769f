// The PowerPoint 97-2003 reader: a .ppt presentation (a compound file whose stream
// "PowerPoint Document" is a tree of records) as one level-2 heading per slide, "Bild n"
// or "Bild n: title", each followed by the slide's lines as numbered paragraphs; every
// block of a slide carries the slide's number as its page. The title of the document
// is always the fallback title. No notes, masters or images.
//
// Slide texts come from the text atoms inside each slide container. Placeholder texts
// that a slide does not hold itself are taken from the slide list of the document
// container: where the slide points at one by an outline text reference, and where the
// slide's own records give no text and no title at all. A slide-list group is matched
// to its slide through the persist directory (the offset of the slide container), or,
// without a readable directory, by order.
//
// Both walks go at most 24 container levels deep, whatever the file holds.
//
// Threads: any thread; nothing is shared between calls. Ownership: results belong to
// the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.hpp"
#include "core/extract/document.hpp"

namespace tavro {

// Reader contract of core/extract/document.hpp; every failure is Unreadable with the
// reader's Swedish text.
[[nodiscard]] ExtractResult extract_powerpoint97(ByteSpan bytes, std::string_view fallback_title);

// One slide container found in the stream.
struct PptSlideRange {
  std::uint64_t header = 0;  // offset of the container's record header
  std::uint64_t start = 0;   // its body
  std::uint64_t end = 0;

  bool operator==(const PptSlideRange&) const = default;
};

// The slide containers below `start`..`end`, in stream order; a record running past the
// end of the stream ends the walk at its level. Deeper than 24 levels nothing is found.
[[nodiscard]] std::vector<PptSlideRange> ppt_walk_slides(ByteSpan stream, std::uint64_t start,
                                                         std::uint64_t end, int depth);

// One text atom as collected: its lines and whether a title header announced it.
struct PptTextAtom {
  std::vector<std::string> lines;
  bool title = false;
};

// What the text collection of one slide (or of one slide-list group) found.
struct PptSlideText {
  std::vector<std::string> texts;    // the lines, in order
  std::optional<std::string> title;  // the first title atom's lines joined by spaces
  std::vector<PptTextAtom> atoms;    // every text atom in order
  // The slide-list group an outline text reference of the slide names its texts in;
  // none while a group itself is collected.
  const std::vector<PptTextAtom>* outline = nullptr;
  // Text-header state: a header seen since the last text atom, and its type.
  bool header_seen = false;
  std::uint32_t text_type = 0;
};

// Collects the text atoms of the records between `start` and `end` into `state`.
void ppt_collect_text(ByteSpan stream, std::uint64_t start, std::uint64_t end, PptSlideText& state,
                      int depth);

// The lines of one text atom: split at U+000D and U+000B, each normalised, empty
// pieces skipped.
[[nodiscard]] std::vector<std::string> next_legacy_paragraph(std::string_view text);

}  // namespace tavro
