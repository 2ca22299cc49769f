// The scan-and-index job. Sections: the walk; the diff (the known rows by path, the
// comparison, the writes and vanished rows); one pass; the job with its passes and
// final step.
//
// A rescan of an unchanged folder should cost little more than listing it: the rows are
// read once in the table's order into a table keyed by path, the queued count comes
// from them, and nothing but the scan's time is written.
#include "core/index/scan.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <utility>
#include <variant>

#include "core/extract/document.hpp"
#include "core/index/clear_index.hpp"
#include "core/index/documents.hpp"
#include "core/index/media_types.hpp"
#include "core/index/reader_context.hpp"
#include "core/index/reader_dispatch.hpp"
#include "core/index/root_mounts.hpp"
#include "core/service/embedding.hpp"
#include "core/store/pieces.hpp"
#include "core/unicode.hpp"
#include "platform/fs/directory.hpp"
#include "platform/fs/file.hpp"

namespace tavro {
namespace {

// ---- The walk ----------------------------------------------------------------------------

struct Walk {
  std::span<const FolderRule> rules;
  std::span<const std::string> exclusions;
  WalkListing& out;
  std::set<platform::FolderIdentity> seen;
  // This process ran short of descriptors or memory: the walk stops, and what it saw
  // says nothing of what it did not.
  std::error_code shortage;
};

std::string_view extension_of(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

std::string child_path(std::string_view rel, std::string_view name) {
  std::string path;
  path.reserve(rel.size() + 1 + name.size());
  if (!rel.empty()) path.append(rel).push_back('/');
  path.append(name);
  return path;
}

// A subfolder that vanished, or was swapped for a link or a file, since it was listed
// holds nothing now; any other failure to open it (rights, no descriptors left, a
// failing drive) leaves its content unseen.
bool leaves_content_unseen(std::error_code ec) {
  return ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory &&
         ec != std::errc::too_many_symbolic_link_levels;
}

// A folder whose content the walk could not see: one that cannot be read (its drive
// failed, the user may not read it) is away, as a drive that is gone; one this process
// lacked the descriptors or memory for ends the walk, which then says nothing.
void not_listed_whole(Walk& walk, std::string rel, std::error_code ec) {
  if (platform::is_shortage_error(ec)) {
    if (!walk.shortage) walk.shortage = ec;
    return;
  }
  auto& folders = platform::is_unreadable_error(ec) ? walk.out.unreachable : walk.out.incomplete;
  folders.push_back(std::move(rel));
}

void walk_open(Walk& walk, platform::FolderListing& dir, const std::string& rel) {
  const bool included = rel.empty() || is_included(rel, walk.rules);
  while (!walk.shortage) {
    auto entry = dir.next();
    if (!entry) break;
    // A name that is not UTF-8 would be stored as a lossy text that names no file.
    if (!is_valid_utf8(std::string_view(entry->name))) continue;
    switch (entry->kind) {
      case platform::EntryKind::Directory: {
        if (is_skipped_folder(entry->name, walk.exclusions)) break;
        std::string sub_rel = child_path(rel, entry->name);
        auto sub = dir.open_child(entry->name);
        if (!sub) {
          if (leaves_content_unseen(sub.error())) {
            not_listed_whole(walk, std::move(sub_rel), sub.error());
          }
          break;
        }
        const auto id = (*sub)->identity();
        if (!id) {
          not_listed_whole(walk, std::move(sub_rel), id.error());
          break;
        }
        if (!walk.seen.insert(*id).second) break;
        // Walked even when this folder is not included: a rule may include a folder
        // below an excluded one.
        walk_open(walk, **sub, sub_rel);
        break;
      }
      case platform::EntryKind::File: {
        if (!included || is_skipped_file(entry->name)) break;
        const auto type = media_type_for_extension(extension_of(entry->name));
        if (!type) break;
        walk.out.files.push_back(FoundFile{.rel_path = child_path(rel, entry->name),
                                           .media_type = type->media_type,
                                           .size = entry->size,
                                           .mtime = entry->mtime_ms,
                                           .supported = type->supported});
        break;
      }
      case platform::EntryKind::Symlink:
      case platform::EntryKind::Other: break;
    }
  }
  // A read error is not the end of the folder: what was not read is not gone.
  if (dir.error()) not_listed_whole(walk, rel, dir.error());
}

// ---- The diff ------------------------------------------------------------------------------

// Whether a row lies in a folder the walk could not list whole.
bool in_unseen_folder(std::span<const std::string> incomplete, std::string_view rel_path) {
  for (const auto& folder : incomplete) {
    if (folder.empty()) return true;
  }
  return is_under_any(incomplete, rel_path);
}

// A known row, kept for the diff; its rel_path lies in KnownRows' one string of paths.
struct KnownRow {
  std::int64_t id = 0;
  std::size_t path_begin = 0;
  std::size_t path_size = 0;
  std::optional<std::int64_t> size;
  std::optional<std::int64_t> mtime;
  std::optional<DocumentStatus> status;
  DocumentErrorKind error = DocumentErrorKind::None;
  bool available = true;
  bool found = false;
};

// The source's rows other than orphans, keyed by rel_path: one string holds every path
// and an open-addressed table of row numbers finds them, so loading costs no allocation
// per row and a found file one hash and one comparison.
class KnownRows {
 public:
  void reserve(std::size_t rows, std::size_t path_bytes) {
    rows_.reserve(rows);
    paths_.reserve(path_bytes);
  }

  void add(const KnownDocument& row) {
    rows_.push_back({.id = row.id,
                     .path_begin = paths_.size(),
                     .path_size = row.rel_path.size(),
                     .size = row.size,
                     .mtime = row.mtime,
                     .status = row.status,
                     .error = row.error,
                     .available = row.available});
    paths_.append(row.rel_path);
  }

  // Call once, after the last add().
  void index() {
    std::size_t capacity = 16;
    while (capacity < rows_.size() * 2) capacity *= 2;
    slots_.assign(capacity, EMPTY);
    for (std::uint32_t r = 0; r < rows_.size(); ++r) {
      std::size_t slot = hash(path(rows_[r])) & (capacity - 1);
      while (slots_[slot] != EMPTY) slot = (slot + 1) & (capacity - 1);
      slots_[slot] = r;
    }
  }

  // The row of `rel_path`, or null.
  KnownRow* find(std::string_view rel_path) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t slot = hash(rel_path) & mask; slots_[slot] != EMPTY;
         slot = (slot + 1) & mask) {
      KnownRow& row = rows_[slots_[slot]];
      if (path(row) == rel_path) return &row;
    }
    return nullptr;
  }

  std::string_view path(const KnownRow& row) const {
    return std::string_view(paths_).substr(row.path_begin, row.path_size);
  }
  std::span<const KnownRow> rows() const { return rows_; }

 private:
  static constexpr std::uint32_t EMPTY = UINT32_MAX;
  static std::size_t hash(std::string_view text) { return std::hash<std::string_view>{}(text); }

  std::vector<KnownRow> rows_;
  std::string paths_;
  std::vector<std::uint32_t> slots_;
};

bool is_changed(const KnownRow& row, const FoundFile& file) {
  const bool same = row.size && *row.size == static_cast<std::int64_t>(file.size) && row.mtime &&
                    *row.mtime == file.mtime;
  if (!row.status) return true;
  // Its last read failed for its drive, not for the file: read it again, changed or not.
  // A queued row is read anyway, and so is an indexed one (with the chunks it keeps), so
  // that a read failing again leaves it as it was; only an "error" row of an earlier
  // build has to be queued.
  if (row.error == DocumentErrorKind::Unreachable && *row.status != DocumentStatus::Queued &&
      *row.status != DocumentStatus::Indexed) {
    return true;
  }
  switch (*row.status) {
    case DocumentStatus::Queued:
    case DocumentStatus::Indexed: return !same;
    case DocumentStatus::Error:
      // Refused for its media type by an earlier build, now read: queue it again. The
      // file's media type is the row's, as both come from the same name's extension.
      if (row.error == DocumentErrorKind::UnreadMediaType && has_reader(file.media_type)) {
        return true;
      }
      return !same;
    case DocumentStatus::Unsupported:
      // Refused for its format, now readable: queue it again.
      if (file.supported && row.error == DocumentErrorKind::UnsupportedFormat) return true;
      return !same;
    case DocumentStatus::Orphan: break;
  }
  return true;
}

// Whether indexing reads the row, unless the scan changes it: a queued row, or an
// indexed one whose last read failed for its drive (IndexingRows::queued).
bool is_read_by_indexing(const KnownRow& row) {
  return row.status == DocumentStatus::Queued ||
         (row.status == DocumentStatus::Indexed && row.error == DocumentErrorKind::Unreachable);
}

// A known row the walk did not find.
struct VanishedRow {
  std::int64_t id = 0;
  std::string rel_path;
  bool indexed = false;
  bool queued = false;
  bool available = true;
};

// What the comparison of the listing with the rows decided, written afterwards: the
// rows are read by one statement while it runs.
struct Diff {
  std::vector<const FoundFile*> inserts;  // in the walk's order
  std::vector<std::pair<std::int64_t, const FoundFile*>> updates;
  std::vector<VanishedRow> vanished;
  // Listed, unchanged "error" rows whose file the user was not allowed to read: read
  // again once it reads (reopen_refused).
  std::vector<std::pair<std::int64_t, const FoundFile*>> refused;
  std::vector<std::int64_t> made_available;
  // Rows in a folder whose drive is gone: kept, and marked unavailable.
  std::vector<std::int64_t> made_unavailable;
  bool has_orphans = false;
  // The source's rows that indexing will read once the diff is written (queued ones,
  // and listed ones whose last read failed for their drive), vanished rows not counted:
  // the rows read here tell it, so no statement has to count the table again.
  std::uint64_t queued = 0;

  bool writes_rows() const {
    return !inserts.empty() || !updates.empty() || !vanished.empty() || !made_available.empty() ||
           !made_unavailable.empty();
  }
};

LibraryResult<Diff> compare(Store& store, std::int64_t source, const WalkListing& walked,
                            std::span<const std::string> unmounted,
                            std::span<const FolderRule> rules, ScannedEvent& summary) {
  Diff diff;
  KnownRows known;
  // An unchanged folder has about as many rows as files, with the same paths.
  std::size_t path_bytes = 0;
  for (const FoundFile& file : walked.files) path_bytes += file.rel_path.size();
  known.reserve(walked.files.size(), path_bytes);
  auto rows = TAVRO_TRY(KnownDocuments::open(store, source));
  while (const KnownDocument* row = TAVRO_TRY(rows.next())) {
    if (row->status == DocumentStatus::Orphan) {
      diff.has_orphans = true;
      if (!row->available) diff.made_available.push_back(row->id);
      continue;
    }
    known.add(*row);
  }
  known.index();

  for (const FoundFile& file : walked.files) {
    if (!file.supported) ++summary.unsupported;
    KnownRow* row = known.find(file.rel_path);
    if (row == nullptr) {
      diff.inserts.push_back(&file);
      if (file.supported) ++diff.queued;
      continue;
    }
    row->found = true;
    // Listed is not read: a row whose last read failed for its drive stays unavailable
    // until a read succeeds, rather than turning available here and back while read.
    if (!row->available && row->error != DocumentErrorKind::Unreachable) {
      diff.made_available.push_back(row->id);
    }
    if (is_changed(*row, file)) {
      diff.updates.emplace_back(row->id, &file);
      ++summary.changed;
      if (file.supported) ++diff.queued;
    } else {
      ++summary.unchanged;
      if (is_read_by_indexing(*row)) ++diff.queued;
      if (row->status == DocumentStatus::Error && row->error == DocumentErrorKind::Refused) {
        diff.refused.emplace_back(row->id, &file);
      }
    }
  }
  summary.new_ = diff.inserts.size();

  for (const KnownRow& row : known.rows()) {
    if (row.found) continue;
    const bool queued = row.status == DocumentStatus::Queued;
    // A document of a folder the user excluded leaves, whatever became of its drive.
    const bool read_here = is_in_read_folder(known.path(row), rules);
    // An empty folder left where a drive was mounted says nothing of the drive's files,
    // nor does a folder that cannot be read.
    if (read_here && (is_under_any(unmounted, known.path(row)) ||
                      is_under_any(walked.unreachable, known.path(row)))) {
      if (row.available) diff.made_unavailable.push_back(row.id);
      if (queued) ++diff.queued;
      continue;
    }
    // Not seen is not gone: the row stays as it is until a walk sees its folder whole.
    if (read_here && in_unseen_folder(walked.incomplete, known.path(row))) {
      if (queued) ++diff.queued;
      continue;
    }
    diff.vanished.push_back({row.id, std::string(known.path(row)),
                             row.status == DocumentStatus::Indexed, queued, row.available});
  }
  return diff;
}

// Whether the file opens and its first byte reads; the error when this process lacked
// the descriptors or memory to tell.
std::expected<bool, std::error_code> reads_now(platform::FileSystem& files,
                                               const std::filesystem::path& path) {
  const auto failed = [](const platform::FileError& error) -> std::expected<bool, std::error_code> {
    if (error.kind == platform::FileError::Kind::Shortage) return std::unexpected(error.code);
    return false;
  };
  const auto opened = files.open_file(path);
  if (!opened) return failed(opened.error());
  std::byte first{};
  const auto read = (*opened)->read_at(std::span(&first, 1), 0);
  if (!read) return failed(read.error());
  return true;
}

// A file refused for its rights that reads now is queued again, as changed: the right
// came back, perhaps with nothing else that a listing shows. Only these few files are
// opened by the scan, for their first byte, and closed at once; one still refused stays
// as it is.
LibraryResult<void> reopen_refused(Diff& diff, const std::filesystem::path& root,
                                   platform::FileSystem& files, ScannedEvent& summary) {
  for (const auto& [id, file] : diff.refused) {
    const auto reads = reads_now(files, root / file->rel_path);
    if (!reads) return std::unexpected(LibraryError::shortage(reads.error()));
    if (!*reads) continue;
    diff.updates.emplace_back(id, file);
    ++summary.changed;
    --summary.unchanged;
    if (file->supported) ++diff.queued;
  }
  return {};
}

ListedDocument listed(const FoundFile& file, const std::string& title) {
  return {.rel_path = file.rel_path,
          .title = title,
          .media_type = file.media_type,
          .size = static_cast<std::int64_t>(file.size),
          .mtime = file.mtime,
          .supported = file.supported};
}

// What becomes of a vanished row.
enum class Vanish { KeepUnavailable, Keep, Orphan, Remove };

// Decides each vanished row before anything is written: kept (unavailable when it was
// not) under a rule's folder that is gone (`missing`) or a folder whose drive is gone
// (`now`, the look after the walk), else orphaned when indexed and deleted otherwise.
// Counts the removed rows into the summary and gives how many kept rows are queued.
std::uint64_t decide_vanished(const Diff& diff, std::span<const std::string> missing,
                              const RootPresence& now, std::span<const FolderRule> rules,
                              std::vector<Vanish>& decided, ScannedEvent& summary) {
  std::uint64_t queued = 0;
  decided.reserve(diff.vanished.size());
  for (const VanishedRow& row : diff.vanished) {
    if (is_in_read_folder(row.rel_path, rules) &&
        (is_under_any(missing, row.rel_path) || is_under_any(now.unmounted, row.rel_path))) {
      decided.push_back(row.available ? Vanish::KeepUnavailable : Vanish::Keep);
      if (row.queued) ++queued;
      continue;
    }
    decided.push_back(row.indexed ? Vanish::Orphan : Vanish::Remove);
    ++summary.removed;
  }
  return queued;
}

// The diff's row writes in the order they are made: the listed files' inserts and
// updates, the availability seen, then the vanished rows. Each is one row, whole on its
// own, so any number of them make a piece (core/store/pieces.hpp).
class DiffWrites {
 public:
  DiffWrites(ListingWrites writes, std::int64_t source, const Diff& diff,
             std::span<const Vanish> vanished)
      : writes_(std::move(writes)), source_(source), diff_(diff), vanished_(vanished) {}

  bool done() const { return next_ == total(); }

  // Writes up to `limit` more.
  LibraryResult<void> write(std::int64_t limit) {
    for (; limit > 0 && !done(); --limit, ++next_) TAVRO_TRY(write_one(next_));
    return {};
  }

 private:
  std::size_t total() const {
    return diff_.inserts.size() + diff_.updates.size() + diff_.made_available.size() +
           diff_.made_unavailable.size() + diff_.vanished.size();
  }

  LibraryResult<void> write_one(std::size_t i) {
    if (i < diff_.inserts.size()) {
      const FoundFile& file = *diff_.inserts[i];
      const std::string title = fallback_title_for_path(std::filesystem::path(file.rel_path));
      return writes_.insert(source_, listed(file, title));
    }
    i -= diff_.inserts.size();
    if (i < diff_.updates.size()) {
      const auto& [id, file] = diff_.updates[i];
      return writes_.update(id, listed(*file, {}));
    }
    i -= diff_.updates.size();
    if (i < diff_.made_available.size())
      return writes_.set_availability(diff_.made_available[i], true);
    i -= diff_.made_available.size();
    if (i < diff_.made_unavailable.size()) {
      return writes_.set_availability(diff_.made_unavailable[i], false);
    }
    i -= diff_.made_unavailable.size();
    const std::int64_t id = diff_.vanished[i].id;
    switch (vanished_[i]) {
      case Vanish::KeepUnavailable: return writes_.set_availability(id, false);
      case Vanish::Keep: return {};
      case Vanish::Orphan: return writes_.orphan(id);
      case Vanish::Remove: return writes_.remove(id);
    }
    return {};
  }

  ListingWrites writes_;
  std::int64_t source_;
  const Diff& diff_;
  std::span<const Vanish> vanished_;
  std::size_t next_ = 0;
};

// Whether the source still has the root the pass listed: a root chosen meanwhile (its
// change runs beside a pass) makes the rest of the listing another folder's.
LibraryResult<bool> root_unchanged(Database& db, std::int64_t source,
                                   const std::filesystem::path& root) {
  auto stmt = TAVRO_TRY(db.prepare("SELECT root_path FROM sources WHERE id = ?1"));
  stmt.bind(1, source);
  return TAVRO_TRY(stmt.step()) && stmt.column_text_view(0) == root.native();
}

LibraryResult<void> set_last_scan(Database& db, std::int64_t source) {
  return db.execute(
      "UPDATE sources SET last_scan = CAST(strftime('%s', 'now') AS INTEGER) WHERE id = ?1",
      source);
}

// ---- One pass ------------------------------------------------------------------------------

// The scan half of a pass: the summary, whether the source may hold orphans, and its
// queued rows when the diff could tell them.
struct Scanned {
  ScannedEvent summary;
  bool may_have_orphans = true;
  std::optional<std::uint64_t> queued;
  // False only when the scan wrote nothing the cached vectors depend on (new rows are
  // queued, with no chunks yet), so the cache may stay.
  bool changed_vectors = true;
  // Another root was chosen while the pass wrote its listing: what it wrote before
  // stays (whole rows, orphaned with the rest by the change), the rest is not written,
  // and the pass ends without a word; the rescan that follows a root change lists the
  // new one.
  bool root_moved = false;
  // The records of the root away and of the folders that could not be read changed:
  // watching is told (ring_root_health_bell).
  bool root_record_changed = false;
};

// A root that cannot be read: every row of the source unavailable and the record of why:
// the look or the walk failed to read it (its drive, its rights: anything but its not
// being there), or its path named no folder (moved, its parent renamed, deleted) or only
// the empty folder its drive left. So watching looks for its return until a scan lists
// it whole. What was recorded of the folders below it stays, unseen.
// In pieces, each its own write (core/store/pieces.hpp): 100 000 rows marked in one
// held the write lock for hundreds of milliseconds. The record goes with the first piece,
// so every view (they read the record) says the root is away from the moment its first
// rows are, and the rest follow before the pass goes on; a pass ended between pieces (a
// failure, the process killed) leaves the record, and the next scan marks the rest or,
// the root back, makes them all available again. A root change begun since the pass read
// the root wins, checked before every piece: what was seen of the old root is not
// written over the new one's records or rows.
LibraryResult<Scanned> root_away(Store& store, std::int64_t source,
                                 const std::filesystem::path& root,
                                 const std::function<bool()>& root_changed,
                                 const RootPresence& presence, bool read_failed) {
  Scanned scanned;
  std::vector<std::string> unreadable = presence.unreadable;
  std::erase(unreadable, "");
  if (read_failed) unreadable.emplace_back();
  Database& db = store.db();
  bool first = true;
  std::int64_t after = 0;  // the pieces walk the ids upwards, each from where the last ended
  const auto piece = [&](std::int64_t limit) -> LibraryResult<bool> {
    if (!TAVRO_TRY(root_unchanged(db, source, root)) || root_changed()) {
      scanned.root_moved = true;
      return false;
    }
    if (first) {
      first = false;
      scanned.root_record_changed =
          TAVRO_TRY(remember_root_away(store, presence, std::move(unreadable), !read_failed));
    }
    const MarkedRows marked = TAVRO_TRY(mark_source_unavailable(store, source, after, limit));
    after = marked.last_id;
    return marked.rows == limit;
  };
  TAVRO_TRY(write_in_pieces(db, piece));
  return scanned;
}

// `root_changed` tells whether a root change began since the pass read the root: the same
// root chosen again moves no path, yet makes the listing's rows orphans the diff must not
// write over.
LibraryResult<Scanned> scan(Store& store, std::int64_t source, const std::filesystem::path& root,
                            const JobSeams& seams, const std::function<bool()>& root_changed) {
  Scanned scanned;
  // A root that is not a folder, or an empty folder left where its drive was mounted, or
  // one that cannot be read. Looked at afresh: a root recorded unreadable is walked
  // again, the walk being what lists it whole.
  const RootPresence presence =
      TAVRO_TRY(look_at_root(store, root, seams.mount_points, &seams.folder_listings()));
  // A look this process lacked the resources for says nothing: nothing is written.
  if (presence.shortage) return std::unexpected(LibraryError::shortage(presence.shortage));
  if (!presence.available) {
    return root_away(store, source, root, root_changed, presence, presence.read_failed);
  }
  const auto rules = TAVRO_TRY(load_folder_rules(store, source));
  const auto exclusions = TAVRO_TRY(load_exclusions(store, source));
  const auto walked = walk_folder(root, "", rules, exclusions, seams.folder_listings());
  if (!walked) {
    if (platform::is_shortage_error(walked.error())) {
      return std::unexpected(LibraryError::shortage(walked.error()));
    }
    return root_away(store, source, root, root_changed, presence,
                     platform::is_unreadable_error(walked.error()));
  }
  // Only a folder something is read from is waited for: the watcher lists again what
  // the record names.
  std::vector<std::string> unreadable;
  for (const std::string& folder : walked->unreachable) {
    if (is_read_at_or_below(folder, rules)) unreadable.push_back(folder);
  }
  ScannedEvent& summary = scanned.summary;
  Diff diff = TAVRO_TRY(compare(store, source, *walked, presence.unmounted, rules, summary));
  TAVRO_TRY(reopen_refused(diff, root, seams.file_system(), summary));
  std::uint64_t queued = diff.queued;

  Database& db = store.db();
  if (diff.writes_rows()) {
    // The disk is asked before the write lock is taken: a slow stat or mount table must
    // not keep every other writer waiting.
    RootPresence now = presence;
    std::vector<std::string> missing;
    if (!diff.vanished.empty()) {
      // A drive that went during the walk took its files out of the listing without
      // deleting them: look again before anything is removed.
      now = look_again(root, presence, seams.mount_points, &seams.folder_listings());
      if (now.shortage) return std::unexpected(LibraryError::shortage(now.shortage));
      if (!now.available) {
        // Nothing else written: a listing the root left midway says nothing.
        return root_away(store, source, root, root_changed, now, now.read_failed);
      }
      missing = TAVRO_TRY(missing_folders(store, source, root, now));
    }
    std::vector<Vanish> decided;
    queued += decide_vanished(diff, missing, now, rules, decided, summary);
    // In pieces, each its own write: 100 000 vanished rows in one transaction held the
    // write lock for seconds. The scan's time and mount points go with the last piece.
    DiffWrites writes(TAVRO_TRY(ListingWrites::prepare(store)), source, diff, decided);
    bool moved = false;
    const auto piece = [&](std::int64_t limit) -> LibraryResult<bool> {
      if (!TAVRO_TRY(root_unchanged(db, source, root)) || root_changed()) {
        moved = true;
        return false;
      }
      TAVRO_TRY(writes.write(limit));
      if (!writes.done()) return true;
      TAVRO_TRY(remember_root_mounts(store, now));
      scanned.root_record_changed =
          TAVRO_TRY(remember_root_away(store, presence, unreadable, /*root_missing=*/false));
      TAVRO_TRY(set_last_scan(db, source));
      return false;
    };
    TAVRO_TRY(write_in_pieces(db, piece));
    if (moved) {
      Scanned stopped;
      stopped.root_moved = true;
      return stopped;
    }
  } else {
    // Nothing to write but the time of the scan (and the records, the few times they
    // change): none of the diff's statements prepared. One short write, in which a root
    // change begun since the walk wins, as in the pieces above.
    auto transaction = TAVRO_TRY(Transaction::begin(db));
    if (!TAVRO_TRY(root_unchanged(db, source, root)) || root_changed()) {
      Scanned stopped;
      stopped.root_moved = true;
      return stopped;
    }
    TAVRO_TRY(remember_root_mounts(store, presence));
    scanned.root_record_changed =
        TAVRO_TRY(remember_root_away(store, presence, unreadable, /*root_missing=*/false));
    TAVRO_TRY(set_last_scan(db, source));
    TAVRO_TRY(transaction.commit());
  }
  summary.root_available = true;
  scanned.may_have_orphans = diff.has_orphans || summary.removed > 0;
  scanned.queued = queued;
  scanned.changed_vectors = !diff.updates.empty() || !diff.vanished.empty() ||
                            !diff.made_available.empty() || !diff.made_unavailable.empty();
  return scanned;
}

// Whether an index run changed what the cached vectors hold; a run that only found its
// files still waiting did not.
bool stored_or_removed(const IndexSummary& indexed) {
  return indexed.indexed + indexed.unchanged_by_hash + indexed.errors + indexed.requeued +
             indexed.removed + indexed.chunks + indexed.unsupported >
         0;
}

// The root went away while its queue was read (a folder above it renamed, its drive
// pulled): looked at as the scan looks, and, away still, recorded with its rows as the
// scan records it, watching told by the bell. The rest of the queue is the job's to
// owe (run_pass).
LibraryResult<void> root_left_midway(Service& service, Store& store, std::int64_t source,
                                     const std::filesystem::path& root, const JobSeams& seams,
                                     const std::function<bool()>& root_changed) {
  const RootPresence presence =
      TAVRO_TRY(look_at_root(store, root, seams.mount_points, &seams.folder_listings()));
  if (presence.shortage) return std::unexpected(LibraryError::shortage(presence.shortage));
  // Back already (an undo in a file manager): the pass owed reads the rest.
  if (presence.available) return {};
  const Scanned scanned =
      TAVRO_TRY(root_away(store, source, root, root_changed, presence, presence.read_failed));
  invalidate_vector_cache(service);
  if (scanned.root_record_changed) ring_root_health_bell(service);
  return {};
}

// One pass; gives the number of files still waiting. The job's `last` pass deletes the
// orphans whatever still waits. `owe_pass` is set when the root went away while the
// queue of a root that read was being read: the rest waits for its return, which a pass
// owed (Service::pass_owed) meets within seconds instead of the periodic rescan.
ServiceResult<std::uint64_t> run_pass(Service& service, const EventSink& sink,
                                      const JobSeams& seams, bool last, bool& owe_pass) {
  // Taken before the root is read: a root chosen from here on ends the pass.
  const std::uint64_t root_mark = root_change_mark(service);
  auto store = TAVRO_TRY(open_store(service));
  const std::int64_t source = TAVRO_TRY(current_source(store));
  const std::filesystem::path root = TAVRO_TRY(source_root_path(store, source));
  // A clear of the index ended midway (a crash) is finished before anything is listed.
  TAVRO_TRY(finish_begun_clear(service, store));
  // Taken with the pass's store: settings changed from here on reach the next pass.
  const ReaderContext readers = TAVRO_TRY(take_reader_context(service, store));

  const std::function<bool()> root_changed = [&service, root_mark] {
    return root_changed_since(service, root_mark);
  };
  auto scanned = scan(store, source, root, seams, root_changed);
  if (!scanned || scanned->changed_vectors) invalidate_vector_cache(service);
  if (!scanned) return std::unexpected(scanned.error());
  if (scanned->root_record_changed) ring_root_health_bell(service);
  // The old root's counts would read as the new root's.
  if (scanned->root_moved || root_changed()) return 0;
  sink(scanned->summary);
  // Orphans wait for the root's files: not one of them may go while it cannot be read.
  const bool root_read = scanned->summary.root_available;

  const auto queued = scanned->queued ? static_cast<std::int64_t>(*scanned->queued)
                                      : TAVRO_TRY(count_queued_documents(store, source));
  if (queued == 0) {
    if (root_read && scanned->may_have_orphans) {
      TAVRO_TRY(remove_orphans(store, source, root_changed));
    }
    sink(IndexDoneEvent{});
    return 0;
  }

  sink(EngineEvent{std::string(STARTING_EMBEDDINGS_TEXT)});
  const EmbeddingContext embedding = TAVRO_TRY(get_embedding_client(service.engine));
  sink(EngineEvent{""});

  const ProgressContext progress{service, [&sink](UiEvent event) { sink(std::move(event)); }, seams,
                                 root_mark};
  const OrphansWhenDone orphans = !root_read ? OrphansWhenDone::Keep
                                  : last     ? OrphansWhenDone::Remove
                                             : OrphansWhenDone::UnlessWaiting;
  const auto indexed = TAVRO_TRY(
      index_queued(store, source, readers, embedding, INDEX_CHUNK_OPTIONS, progress, orphans));
  // Ended by a root change, which empties the cache itself: the rescan that follows it
  // reads the new root.
  if (!indexed) return 0;
  if (stored_or_removed(*indexed)) invalidate_vector_cache(service);
  if (indexed->root_away) {
    TAVRO_TRY(root_left_midway(service, store, source, root, seams, root_changed));
    // A root that was away as the pass began owes nothing: its return is watched for.
    if (root_read) owe_pass = true;
  }
  sink(index_done_event(*indexed));
  return indexed->waiting;
}

// After the last pass: files still locked end as errors; young or changing ones stay
// queued without one.
ServiceResult<void> final_step(Service& service) {
  auto store = TAVRO_TRY(open_store(service));
  const std::int64_t source = TAVRO_TRY(current_source(store));
  TAVRO_TRY(mark_locked_as_errors(store, source));
  return {};
}

// How often a caller waiting on another holder of `job_busy` looks at the flag again: a
// holder that is no scan job (clearing the index) lets it go without a word.
constexpr std::chrono::milliseconds HOLDER_POLL{100};

// What a pass gets when it asks for `job_busy`: the claim, or, when another job held
// the flag, the outcome of the job whose pass covered this request.
using Claimed = std::variant<FlagClaim, ServiceResult<void>>;

// A request made while another holds the flag is kept, not refused: that job runs one
// more pass when its pass ends. The caller waits for the job that ran a covering pass to
// end, so its own closing word comes no sooner than the scan it asked for; it claims the
// flag itself once nothing covers the request and the flag is free. A caller that gives
// the job up meanwhile (a replaced watch worker) stops waiting within one poll and gets
// `Busy`: the scan it asked for is the other job's, and so is the word that it ended.
Claimed claim_or_wait(Service& service, const JobSeams& seams) {
  if (auto claim = try_claim_flag(service.job_busy)) return Claimed{std::move(*claim)};
  const std::uint64_t after = service.scan_requests.request();
  for (;;) {
    auto waited = service.scan_requests.wait(after, HOLDER_POLL);
    if (seams.is_abandoned()) return Claimed{std::unexpected(ServiceError(ServiceError::Busy{}))};
    if (waited.cover == ScanRequests::Cover::Ended) return Claimed{std::move(waited.outcome)};
    if (waited.cover == ScanRequests::Cover::None) {
      if (auto claim = try_claim_flag(service.job_busy)) return Claimed{std::move(*claim)};
    }
  }
}

// The passes of one job; `last_pass` is the number of the last pass it began.
ServiceResult<void> run_job(Service& service, const EventSink& sink, const JobSeams& seams,
                            std::uint64_t& last_pass, bool& owe_pass) {
  for (std::size_t pass = 0;; ++pass) {
    std::uint64_t waiting = 0;
    {
      auto claimed = claim_or_wait(service, seams);
      if (auto* covered = std::get_if<ServiceResult<void>>(&claimed)) return *covered;
      // Rescans asked for during the pass run at once under the same claim: one more
      // pass, however many were asked. The pass's store closes inside run_pass, before
      // the claim is released.
      do {
        last_pass = service.scan_requests.begin_pass();
        waiting =
            TAVRO_TRY(run_pass(service, sink, seams, pass == PASS_PAUSES.size(), owe_pass));
      } while (service.scan_requests.wanted());
    }
    if (waiting == 0) return {};
    if (pass == PASS_PAUSES.size()) return final_step(service);
    // A caller that gave the job up leaves the waiting files to whoever scans next.
    if (seams.is_abandoned()) return {};
    sink(EngineEvent{fmt::format("Väntar på att {} fil(er) ska bli lediga…", waiting)});
    if (!seams.pause_unless_abandoned(PASS_PAUSES[pass])) return {};
  }
}

// Tells the callers waiting on this job's passes how it ended, also when it ended by an
// exception (which the worker above reports on its own).
struct JobEnd {
  ScanRequests& requests;
  std::uint64_t last_pass = 0;
  std::optional<ServiceResult<void>> outcome;

  explicit JobEnd(ScanRequests& job_requests) : requests(job_requests) {}
  JobEnd(const JobEnd&) = delete;
  JobEnd& operator=(const JobEnd&) = delete;
  ~JobEnd() {
    if (last_pass == 0) return;
    requests.job_ended(last_pass, outcome ? *outcome
                                          : std::unexpected(ServiceError(ServiceError::Message{
                                                std::string(SCAN_STOPPED_TEXT)})));
  }
};

}  // namespace

std::expected<WalkListing, std::error_code> walk_folder(const std::filesystem::path& root,
                                                        std::string_view rel,
                                                        std::span<const FolderRule> rules,
                                                        std::span<const std::string> exclusions,
                                                        platform::Folders& folders) {
  auto dir = folders.open(rel.empty() ? root : root / std::string(rel));
  if (!dir) return std::unexpected(dir.error());
  WalkListing out;
  Walk walk{rules, exclusions, out, {}, {}};
  if (const auto id = (*dir)->identity()) walk.seen.insert(*id);
  walk_open(walk, **dir, std::string(rel));
  if (walk.shortage) return std::unexpected(walk.shortage);
  // The folder asked for is away as much as if it could not be opened.
  if (platform::is_unreadable_error((*dir)->error())) return std::unexpected((*dir)->error());
  // What was listed in a folder that failed to read part-way is kept out with the rest:
  // the folder is away whole, its rows kept as they are.
  if (!out.unreachable.empty()) {
    std::erase_if(out.files, [&out](const FoundFile& file) {
      return is_under_any(out.unreachable, file.rel_path);
    });
  }
  return out;
}

ServiceResult<void> scan_and_index(Service& service, const EventSink& sink, const JobSeams& seams) {
  JobEnd end{service.scan_requests};
  bool owe_pass = false;
  try {
    end.outcome = run_job(service, sink, seams, end.last_pass, owe_pass);
  } catch (...) {
    // Memory, or a thread the system would not make, is a shortage like any other: it
    // changed nothing. Anything else thrown goes on to the caller.
    auto shortage = thrown_shortage(std::current_exception());
    if (!shortage) throw;
    end.outcome = std::unexpected(ServiceError(std::move(*shortage)));
  }
  // A job cut short by a shortage is caught up by watching once the program can work;
  // so is one whose root went away midway, once the root is back.
  note_pass_outcome(service, *end.outcome);
  if (owe_pass && *end.outcome) note_pass_owed(service);
  return *end.outcome;
}

}  // namespace tavro
