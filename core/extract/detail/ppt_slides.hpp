// Which slide containers of a "PowerPoint Document" stream are the presentation's slides,
// and in which order: the record headers, the persist directory, the slide list of the
// document container and the walk over the stream. The PowerPoint 97-2003 reader
// (legacy_powerpoint.hpp) reads the text of each slide this module hands it.
//
// The slides are those the slide list (SlideListWithText, instance 0) names through the
// persist directory, in the list's order: a container that only the masters' list names
// (a title master) or that no list names (left behind by an earlier save) is none. When
// no entry of the list leads to a slide container (no list, no directory, or references
// into nothing), every slide container in the stream is a slide, in stream order.
//
// Nothing here grows past what a document can hold: the list is walked one group at a
// time, the directory is one offset per persist id (ids have 20 bits, a few megabytes),
// and the slides handed over, listed or walked, stop at PPT_MAX_SLIDES.
//
// Threads: any thread; nothing is shared between calls. Ownership: results belong to the
// caller and refer to the stream by offsets.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "core/bytes.hpp"
#include "core/extract/document.hpp"

namespace tavro {

inline constexpr std::uint16_t PPT_RT_DOCUMENT = 0x03E8;
inline constexpr std::uint16_t PPT_RT_SLIDE = 0x03EE;
inline constexpr std::uint16_t PPT_RT_SLIDE_PERSIST_ATOM = 0x03F3;
inline constexpr std::uint16_t PPT_RT_TEXT_HEADER_ATOM = 0x0F9F;
inline constexpr std::uint16_t PPT_RT_TEXT_CHARS_ATOM = 0x0FA0;
inline constexpr std::uint16_t PPT_RT_TEXT_BYTES_ATOM = 0x0FA8;
inline constexpr std::uint16_t PPT_RT_SLIDE_LIST_WITH_TEXT = 0x0FF0;
inline constexpr std::uint16_t PPT_RT_PERSIST_DIRECTORY_ATOM = 0x1772;

// Records nested deeper than this below where a walk starts are not examined.
inline constexpr int PPT_MAX_DEPTH = 24;

// One record: its 8-byte header and where its body lies.
struct PptRecord {
  std::uint16_t ver_instance = 0;
  std::uint16_t type = 0;
  std::uint64_t body = 0;  // start of the body
  std::uint64_t end = 0;   // end of the body
  bool container() const { return (ver_instance & 0x0F) == 0x0F; }
  std::uint16_t instance() const { return static_cast<std::uint16_t>(ver_instance >> 4); }
};

// The record whose header starts at `offset`, or nothing when its header or body runs
// past the end of the stream.
[[nodiscard]] std::optional<PptRecord> ppt_record_at(ByteSpan stream, std::uint64_t offset);

// One slide container found in the stream.
struct PptSlideRange {
  std::uint64_t header = 0;  // offset of the container's record header
  std::uint64_t start = 0;   // its body
  std::uint64_t end = 0;

  bool operator==(const PptSlideRange&) const = default;
};

// Every slide makes a heading block, so one slide past the builder's block limit is as
// many as can ever matter: the builder drops that one and notes the rest as not read.
inline constexpr std::size_t PPT_MAX_SLIDES = MAX_BLOCKS + 1;

// The slide containers below `start`..`end`, in stream order; a record running past the
// end of the stream ends the walk at its level. Deeper than 24 levels nothing is found.
// The walk ends after PPT_MAX_SLIDES slides.
[[nodiscard]] std::vector<PptSlideRange> ppt_walk_slides(ByteSpan stream, std::uint64_t start,
                                                         std::uint64_t end, int depth);

// One group of the slide list: the persist id its slide persist atom names, and the
// records after that atom up to the next one (the slide's placeholder texts).
struct PptListGroup {
  std::uint32_t persist_id = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

// One slide as the presentation shows it: its container, and the slide-list group that
// holds its placeholder texts, when one belongs to it.
struct PptShownSlide {
  PptSlideRange container;
  std::optional<PptListGroup> group;
};

// Hands `read` the presentation's slides in the order shown, as the top of this header
// says, until `read` returns false; a container the list names twice is handed once.
// Returns how many it handed over (0: the stream holds no slide). Without a persist
// directory, the slides in stream order get the list's groups by position.
std::size_t ppt_for_each_slide(ByteSpan stream,
                               const std::function<bool(const PptShownSlide&)>& read);

}  // namespace tavro
