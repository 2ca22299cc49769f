// The PowerPoint 97-2003 reader: a .ppt presentation (a compound file whose stream
// "PowerPoint Document" is a tree of records) as one level-2 heading per slide, "Bild n"
// or "Bild n: title", each followed by the slide's lines as numbered paragraphs; every
// block of a slide carries the slide's number as its page. The title of the document
// is always the fallback title. No notes, masters or images.
//
// A slide's texts are its placeholder texts from its slide-list group (where PowerPoint
// keeps titles and bullets, the slide itself holding at most a reference to them)
// followed by the text atoms of the slide container (text boxes, footers; every text
// where LibreOffice wrote the file); an own text that repeats a placeholder text is not
// read twice, and the first title among them all is the slide's title. Which containers
// are slides, in which order and with which group, is detail/ppt_slides.hpp's to say:
// the slide list's slides through the persist directory, else the stream's containers.
//
// A presentation saved in the dual PowerPoint 95 and 97 format is read from the 97
// stream in its storage PP97_DUALSTORAGE.
//
// Both walks go at most 24 container levels deep, whatever the file holds. A slide keeps
// at most MAX_SLIDE_TEXT_ATOMS text atoms, as many as the builder keeps blocks, each as
// its place in the stream; its lines are decoded one at a time when pushed, each at most
// 8 Mi characters long. Past either bound the rest is not read and the document gets the
// builder's note DOCUMENT_TOO_LARGE_NOTE.
//
// Threads: any thread; nothing is shared between calls. Ownership: results belong to
// the caller.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.hpp"
#include "core/extract/document.hpp"

namespace tavro {

// Reader contract of core/extract/document.hpp; every failure is Unreadable with the
// reader's Swedish text.
[[nodiscard]] ExtractResult extract_powerpoint97(ByteSpan bytes, std::string_view fallback_title);

// One text atom as collected: where its record starts in the stream and whether a title
// header announced it. Its text is decoded when it is read.
struct PptTextAtom {
  std::uint64_t record = 0;
  bool title = false;
};

inline constexpr std::size_t MAX_SLIDE_TEXT_ATOMS = MAX_BLOCKS;

// What the text collection of one slide (or of one slide-list group) found.
struct PptSlideText {
  std::vector<PptTextAtom> atoms;  // the text atoms in order, MAX_SLIDE_TEXT_ATOMS at most
  bool cut = false;                // more stood there; the collection stopped
  // Text-header state: a header seen since the last text atom, and its type.
  bool header_seen = false;
  std::uint32_t text_type = 0;
};

// Collects the text atoms of the records between `start` and `end` into `state`; stops
// once `state` is cut.
void ppt_collect_text(ByteSpan stream, std::uint64_t start, std::uint64_t end, PptSlideText& state,
                      int depth);

// The lines of one text atom: split at U+000D and U+000B, each normalised, empty
// pieces skipped.
[[nodiscard]] std::vector<std::string> next_legacy_paragraph(std::string_view text);

}  // namespace tavro
