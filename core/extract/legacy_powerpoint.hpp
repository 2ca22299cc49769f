// The PowerPoint 97-2003 reader: a .ppt presentation (a compound file whose stream
// "PowerPoint Document" is a tree of records) as one level-2 heading per slide, "Bild n"
// or "Bild n: title", each followed by the slide's lines as numbered paragraphs; every
// block of a slide carries the slide's number as its page. The title of the document
// is always the fallback title. No notes, masters or images.
//
// A slide's texts are its placeholder texts from the slide list of the document
// container (where PowerPoint keeps titles and bullets, the slide itself holding at
// most a reference to them) followed by the text atoms of the slide container (text
// boxes, footers; every text where LibreOffice wrote the file); an own text that repeats
// a placeholder text is not read twice, and the first title among them all is the
// slide's title. A slide-list group is matched to its slide through the persist
// directory (the offset of the slide container), or, without a readable directory, by
// order.
//
// Slides are numbered and read in the slide list's order, the order PowerPoint shows,
// when the directory matches every slide container to a group; otherwise in the order
// their containers stand in the stream.
//
// A presentation saved in the dual PowerPoint 95 and 97 format is read from the 97
// stream in its storage PP97_DUALSTORAGE.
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
// The walk ends after MAX_BLOCKS + 1 slides: each makes a block, and the builder keeps
// no more.
[[nodiscard]] std::vector<PptSlideRange> ppt_walk_slides(ByteSpan stream, std::uint64_t start,
                                                         std::uint64_t end, int depth);

// One text atom as collected: its lines and whether a title header announced it.
struct PptTextAtom {
  std::vector<std::string> lines;
  bool title = false;
};

// What the text collection of one slide (or of one slide-list group) found.
struct PptSlideText {
  std::vector<PptTextAtom> atoms;  // every text atom in order
  // Text-header state: a header seen since the last text atom, and its type.
  bool header_seen = false;
  std::uint32_t text_type = 0;
};

// Collects the text atoms of the records between `start` and `end` into `state`.
void ppt_collect_text(ByteSpan stream, std::uint64_t start, std::uint64_t end, PptSlideText& state,
                      int depth);

// One slide as read: its title and its lines.
struct PptSlideLines {
  std::optional<std::string> title;  // the first title atom's lines joined by spaces
  std::vector<std::string> texts;    // every other atom's lines, in order
};

// The slide made of its `placeholders` (its slide-list group's atoms) and then its
// `own` atoms, each own atom whose lines equal those of a placeholder atom not matched
// yet being dropped as a double of it; the first title atom of the whole is the title
// and a later one is ordinary text.
[[nodiscard]] PptSlideLines ppt_slide_lines(const std::vector<PptTextAtom>& placeholders,
                                            const std::vector<PptTextAtom>& own);

// The lines of one text atom: split at U+000D and U+000B, each normalised, empty
// pieces skipped.
[[nodiscard]] std::vector<std::string> next_legacy_paragraph(std::string_view text);

}  // namespace tavro
