#include "core/extract/detail/ppt_slides.hpp"

#include <unordered_set>

#include "platform/cfb/byte_cursor.hpp"

// Map: records; the walk in stream order; the persist directory; the slide list; the
// slides shown.

namespace tavro {

using platform::ByteCursor;

std::optional<PptRecord> ppt_record_at(ByteSpan stream, std::uint64_t offset) {
  const ByteCursor in(stream);
  const auto ver = in.u16_at(offset);
  const auto type = in.u16_at(offset + 2);
  const auto length = in.u32_at(offset + 4);
  if (!ver || !type || !length || !in.holds(offset + 8, *length)) return std::nullopt;
  return PptRecord{*ver, *type, offset + 8, offset + 8 + *length};
}

// ---- The walk in stream order ----

namespace {

void walk_slides(ByteSpan stream, std::uint64_t start, std::uint64_t end, int depth,
                 std::vector<PptSlideRange>& slides) {
  if (depth > PPT_MAX_DEPTH) return;
  std::uint64_t p = start;
  while (p + 8 <= end && slides.size() < PPT_MAX_SLIDES) {
    const auto record = ppt_record_at(stream, p);
    if (!record) break;
    if (record->type == PPT_RT_SLIDE) {
      slides.push_back({p, record->body, record->end});
    } else if (record->container()) {
      walk_slides(stream, record->body, record->end, depth + 1, slides);
    }
    p = record->end;
  }
}

}  // namespace

std::vector<PptSlideRange> ppt_walk_slides(ByteSpan stream, std::uint64_t start, std::uint64_t end,
                                           int depth) {
  std::vector<PptSlideRange> slides;
  walk_slides(stream, start, end, depth, slides);
  return slides;
}

namespace {

// ---- The persist directory ----

constexpr std::uint32_t NO_OFFSET = 0xFFFFFFFF;

// Persist id to stream offset. An id has 20 bits and an entry run at most 4095 more, so
// one offset per id is a few megabytes at most, however many entries the file repeats.
class PersistDirectory {
 public:
  // From every persist directory atom at the top level, a later entry for an id winning
  // (each save appends its own); nothing when there is none or one is cut short.
  static std::optional<PersistDirectory> read(ByteSpan stream) {
    const ByteCursor in(stream);
    PersistDirectory directory;
    bool found = false;
    std::uint64_t p = 0;
    while (p + 8 <= in.size()) {
      const auto record = ppt_record_at(stream, p);
      if (!record) break;
      if (record->type == PPT_RT_PERSIST_DIRECTORY_ATOM) {
        found = true;
        if (!directory.add_entries(in, *record)) return std::nullopt;
      }
      p = record->end;
    }
    if (!found) return std::nullopt;
    return directory;
  }

  std::optional<std::uint64_t> offset(std::uint32_t persist_id) const {
    if (persist_id >= offsets_.size() || offsets_[persist_id] == NO_OFFSET) return std::nullopt;
    return offsets_[persist_id];
  }

 private:
  bool add_entries(const ByteCursor& in, const PptRecord& atom) {
    std::uint64_t q = atom.body;
    while (q < atom.end) {
      const auto word = in.u32_at(q);
      if (!word || q + 4 > atom.end) return false;
      const std::uint32_t first = *word & 0xFFFFF;
      const std::uint32_t count = *word >> 20;
      q += 4;
      if (std::uint64_t{count} * 4 > atom.end - q) return false;
      if (first + count > offsets_.size()) offsets_.resize(first + count, NO_OFFSET);
      for (std::uint32_t k = 0; k < count; ++k, q += 4) offsets_[first + k] = *in.u32_at(q);
    }
    return true;
  }

  std::vector<std::uint32_t> offsets_;
};

// ---- The slide list ----

// The slide list (instance 0) of the last document container at the top level, read one
// group at a time.
class SlideList {
 public:
  static std::optional<SlideList> find(ByteSpan stream) {
    std::optional<PptRecord> list;
    std::uint64_t p = 0;
    while (p + 8 <= stream.size()) {
      const auto record = ppt_record_at(stream, p);
      if (!record) break;
      if (record->type == PPT_RT_DOCUMENT && record->container()) {
        for (std::uint64_t q = record->body; q + 8 <= record->end;) {
          const auto child = ppt_record_at(stream, q);
          if (!child || child->end > record->end) break;
          if (child->type == PPT_RT_SLIDE_LIST_WITH_TEXT && child->instance() == 0) list = child;
          q = child->end;
        }
      }
      p = record->end;
    }
    if (!list) return std::nullopt;
    return SlideList(stream, *list);
  }

  // The first group whose persist atom starts at or after `from`; nothing past the last.
  std::optional<PptListGroup> group_from(std::uint64_t from) const {
    std::optional<PptListGroup> group;
    for (std::uint64_t q = from; q + 8 <= list_.end;) {
      const auto child = ppt_record_at(stream_, q);
      if (!child || child->end > list_.end) break;
      if (const auto id = persist_id(*child)) {
        // Each persist atom opens a group that runs to the next one.
        if (group) {
          group->end = q;
          return group;
        }
        group = PptListGroup{*id, child->end, list_.end};
      }
      q = child->end;
    }
    return group;
  }

  std::optional<PptListGroup> first() const { return group_from(list_.body); }
  std::optional<PptListGroup> after(const PptListGroup& group) const {
    return group_from(group.end);
  }

 private:
  SlideList(ByteSpan stream, const PptRecord& list) : stream_(stream), list_(list) {}

  std::optional<std::uint32_t> persist_id(const PptRecord& record) const {
    if (record.type != PPT_RT_SLIDE_PERSIST_ATOM || record.end - record.body < 4) return {};
    return ByteCursor(stream_).u32_at(record.body);
  }

  ByteSpan stream_;
  PptRecord list_;
};

// ---- The slides shown ----

// The slide container the directory places `group`'s persist id at, if one stands there.
std::optional<PptSlideRange> listed_slide(ByteSpan stream, const PersistDirectory& directory,
                                          const PptListGroup& group) {
  const auto offset = directory.offset(group.persist_id);
  if (!offset) return std::nullopt;
  const auto record = ppt_record_at(stream, *offset);
  if (!record || record->type != PPT_RT_SLIDE) return std::nullopt;
  return PptSlideRange{*offset, record->body, record->end};
}

// The slides the list names, in its order; a container named twice is read once.
std::size_t for_each_listed_slide(ByteSpan stream, const SlideList& list,
                                  const PersistDirectory& directory,
                                  const std::function<bool(const PptShownSlide&)>& read) {
  std::size_t handed = 0;
  std::unordered_set<std::uint64_t> taken;  // grows only by the slides handed over
  for (auto group = list.first(); group && handed < PPT_MAX_SLIDES; group = list.after(*group)) {
    const auto slide = listed_slide(stream, directory, *group);
    if (!slide || !taken.insert(slide->header).second) continue;
    ++handed;
    if (!read({*slide, group})) break;
  }
  return handed;
}

bool names_a_slide(ByteSpan stream, const SlideList& list, const PersistDirectory& directory) {
  for (auto group = list.first(); group; group = list.after(*group)) {
    if (listed_slide(stream, directory, *group)) return true;
  }
  return false;
}

}  // namespace

std::size_t ppt_for_each_slide(ByteSpan stream,
                               const std::function<bool(const PptShownSlide&)>& read) {
  const auto list = SlideList::find(stream);
  const auto directory = PersistDirectory::read(stream);
  if (list && directory && names_a_slide(stream, *list, *directory)) {
    return for_each_listed_slide(stream, *list, *directory, read);
  }
  // No list to go by: every container in the stream. Without a directory the list's
  // groups, if any, are the slides' in turn; with one, no group leads to any of them.
  const auto slides = ppt_walk_slides(stream, 0, stream.size(), 0);
  auto group = list && !directory ? list->first() : std::nullopt;
  std::size_t handed = 0;
  for (const auto& slide : slides) {
    ++handed;
    if (!read({slide, group})) break;
    if (group) group = list->after(*group);
  }
  return handed;
}

}  // namespace tavro
