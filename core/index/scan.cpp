// The scan-and-index job. Sections: the walk; the diff and vanished rows; one pass;
// the job with its passes and final step.
#include "core/index/scan.hpp"

#include <fmt/format.h>

#include <set>
#include <unordered_map>
#include <utility>

#include "core/extract/document.hpp"
#include "core/index/media_types.hpp"
#include "core/service/reader_context.hpp"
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
};

std::string_view extension_of(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

std::string child_path(std::string_view rel, std::string_view name) {
  return rel.empty() ? std::string(name) : fmt::format("{}/{}", rel, name);
}

// A subfolder that vanished, or was swapped for a link or a file, since it was listed
// holds nothing now; any other failure to open it (permissions, no descriptors left,
// an I/O error) leaves its content unseen.
bool leaves_content_unseen(std::error_code ec) {
  return ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory &&
         ec != std::errc::too_many_symbolic_link_levels;
}

void walk_open(Walk& walk, platform::FolderListing& dir, const std::string& rel) {
  const bool included = rel.empty() || is_included(rel, walk.rules);
  while (auto entry = dir.next()) {
    // A name that is not UTF-8 would be stored as a lossy text that names no file.
    if (!is_valid_utf8(std::string_view(entry->name))) continue;
    switch (entry->kind) {
      case platform::EntryKind::Directory: {
        if (is_skipped_folder(entry->name, walk.exclusions)) break;
        std::string sub_rel = child_path(rel, entry->name);
        auto sub = dir.open_child(entry->name);
        if (!sub) {
          if (leaves_content_unseen(sub.error())) walk.out.incomplete.push_back(std::move(sub_rel));
          break;
        }
        const auto id = (*sub)->identity();
        if (!id) {
          walk.out.incomplete.push_back(std::move(sub_rel));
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
  if (dir.error()) walk.out.incomplete.push_back(rel);
}

// ---- The diff ------------------------------------------------------------------------------

struct KnownDocument {
  std::int64_t id = 0;
  std::string rel_path;
  std::optional<std::int64_t> size;
  std::optional<std::int64_t> mtime;
  std::string status;
  std::string error;
};

KnownDocument known_document_row(const Statement& row) {
  return KnownDocument{row.column_int64(0),          row.column_text(1),
                       row.column_optional_int64(2), row.column_optional_int64(3),
                       row.column_text(4),           row.column_text(5)};
}

LibraryResult<std::unordered_map<std::string, KnownDocument>> read_known(Store& store,
                                                                         std::int64_t source) {
  auto stmt =
      TAVRO_TRY(store.db().prepare("SELECT id, rel_path, size, mtime, status, error FROM documents "
                                   "WHERE source_id = ?1 AND status != 'orphan'"));
  stmt.bind(1, source);
  std::unordered_map<std::string, KnownDocument> known;
  while (TAVRO_TRY(stmt.step())) {
    auto row = known_document_row(stmt);
    std::string key = row.rel_path;
    known.emplace(std::move(key), std::move(row));
  }
  return known;
}

bool is_changed(const KnownDocument& row, const FoundFile& file) {
  const bool same = row.size && *row.size == static_cast<std::int64_t>(file.size) && row.mtime &&
                    *row.mtime == file.mtime;
  if (row.status == "queued" || row.status == "indexed" || row.status == "error") return !same;
  if (row.status == "unsupported") {
    // Refused for its format, now readable: queue it again.
    if (file.supported && row.error.starts_with("formatet")) return true;
    return !same;
  }
  return true;
}

LibraryResult<void> apply_diff(Store& store, std::int64_t source,
                               const std::vector<FoundFile>& found,
                               std::unordered_map<std::string, KnownDocument>& known,
                               ScanSummary& summary) {
  Database& db = store.db();
  auto insert = TAVRO_TRY(db.prepare(
      "INSERT INTO documents(source_id, rel_path, title, media_type, size, mtime, status, error) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"));
  auto update = TAVRO_TRY(db.prepare(
      "UPDATE documents SET size = ?2, mtime = ?3, status = ?4, media_type = ?5, error = ?6 "
      "WHERE id = ?1"));
  for (const FoundFile& file : found) {
    const std::string_view status = file.supported ? "queued" : "unsupported";
    // An unsupported file, new or changed, says why, so it is queued again once its
    // format is read.
    const std::string_view error = file.supported ? "" : UNSUPPORTED_FORMAT_TEXT;
    const auto size = static_cast<std::int64_t>(file.size);
    const auto it = known.find(file.rel_path);
    if (it == known.end()) {
      insert.reset();
      insert.bind_all(source, file.rel_path,
                      fallback_title_for_path(std::filesystem::path(file.rel_path)),
                      file.media_type, size, file.mtime, status, error);
      TAVRO_TRY(insert.run());
      ++summary.new_;
    } else {
      if (is_changed(it->second, file)) {
        update.reset();
        update.bind_all(it->second.id, size, file.mtime, status, file.media_type, error);
        TAVRO_TRY(update.run());
        ++summary.changed;
      } else {
        ++summary.unchanged;
      }
      known.erase(it);
    }
    if (!file.supported) ++summary.unsupported;
  }
  return {};
}

// Whether a row lies in a folder the walk could not list whole.
bool in_unseen_folder(std::span<const std::string> incomplete, std::string_view rel_path) {
  for (const auto& folder : incomplete) {
    if (folder.empty()) return true;
  }
  return is_under_any(incomplete, rel_path);
}

LibraryResult<void> handle_vanished(Store& store, std::int64_t source,
                                    const std::unordered_map<std::string, KnownDocument>& left,
                                    std::span<const std::string> incomplete, ScanSummary& summary) {
  if (left.empty()) return {};
  const std::vector<std::string> missing = TAVRO_TRY(missing_folders(store, source));
  Database& db = store.db();
  for (const auto& [rel_path, row] : left) {
    // Not seen is not gone: the row stays as it is until a walk sees its folder whole.
    if (in_unseen_folder(incomplete, rel_path)) continue;
    if (is_under_any(missing, rel_path)) {
      TAVRO_TRY(
          db.execute("UPDATE documents SET availability = 'unavailable' WHERE id = ?1", row.id));
      continue;
    }
    if (row.status == "indexed") {
      // Its chunks and vectors stay for a file with the same content under another name.
      TAVRO_TRY(db.execute("UPDATE documents SET status = 'orphan', rel_path = ?2 WHERE id = ?1",
                           row.id, fmt::format("#orphan#{}", row.id)));
    } else {
      TAVRO_TRY(db.execute("DELETE FROM documents WHERE id = ?1", row.id));
    }
    ++summary.removed;
  }
  return {};
}

// ---- One pass ------------------------------------------------------------------------------

LibraryResult<void> set_availability(Store& store, std::int64_t source, std::string_view value) {
  return store.db().execute("UPDATE documents SET availability = ?2 WHERE source_id = ?1", source,
                            value);
}

// Every row of the source is available again, except those in a folder the walk could
// not list whole: they keep what they had.
LibraryResult<void> mark_available(Store& store, std::int64_t source,
                                   std::span<const std::string> incomplete) {
  if (incomplete.empty()) return set_availability(store, source, "available");
  std::vector<std::int64_t> ids;
  {
    auto stmt = TAVRO_TRY(store.db().prepare(
        "SELECT id, rel_path FROM documents WHERE source_id = ?1 AND availability != 'available'"));
    stmt.bind(1, source);
    while (TAVRO_TRY(stmt.step())) {
      if (!in_unseen_folder(incomplete, stmt.column_text(1))) ids.push_back(stmt.column_int64(0));
    }
  }
  for (const std::int64_t id : ids) {
    TAVRO_TRY(
        store.db().execute("UPDATE documents SET availability = 'available' WHERE id = ?1", id));
  }
  return {};
}

LibraryResult<ScanSummary> scan(Store& store, std::int64_t source,
                                const std::filesystem::path& root, platform::Folders& folders) {
  ScanSummary summary;
  std::error_code ec;
  if (!std::filesystem::is_directory(root, ec)) {
    TAVRO_TRY(set_availability(store, source, "unavailable"));
    return summary;
  }
  const auto rules = TAVRO_TRY(load_folder_rules(store, source));
  const auto exclusions = TAVRO_TRY(load_exclusions(store, source));
  auto walked = walk_folder(root, "", rules, exclusions, folders);
  if (!walked) {
    TAVRO_TRY(set_availability(store, source, "unavailable"));
    return summary;
  }
  TAVRO_TRY(mark_available(store, source, walked->incomplete));
  auto known = TAVRO_TRY(read_known(store, source));

  Database& db = store.db();
  auto transaction = TAVRO_TRY(Transaction::begin(db));
  TAVRO_TRY(apply_diff(store, source, walked->files, known, summary));
  TAVRO_TRY(handle_vanished(store, source, known, walked->incomplete, summary));
  TAVRO_TRY(db.execute(
      "UPDATE sources SET last_scan = CAST(strftime('%s', 'now') AS INTEGER) WHERE id = ?1",
      source));
  TAVRO_TRY(transaction.commit());
  summary.root_available = true;
  return summary;
}

// One pass; gives the number of files still waiting.
ServiceResult<std::uint64_t> run_pass(Service& service, const EventSink& sink,
                                      const JobSeams& seams, platform::Folders& folders) {
  auto store = TAVRO_TRY(open_store(service));
  const std::int64_t source = TAVRO_TRY(current_source(store));
  const std::filesystem::path root = TAVRO_TRY(source_root_path(store, source));
  // Taken with the pass's store: settings changed from here on reach the next pass.
  const ReaderContext readers = take_reader_context(service, store);

  auto summary = scan(store, source, root, folders);
  invalidate_vector_cache(service);
  if (!summary) return std::unexpected(summary.error());
  sink(ScannedEvent{summary->new_, summary->changed, summary->removed, summary->unchanged,
                    summary->unsupported, summary->root_available});

  const std::int64_t queued =
      TAVRO_TRY(store.db().query_int64("SELECT COUNT(*) FROM documents WHERE status = 'queued'"));
  if (queued == 0) {
    TAVRO_TRY(store.db().execute("DELETE FROM documents WHERE source_id = ?1 AND status = 'orphan'",
                                 source));
    sink(IndexDoneEvent{});
    return 0;
  }

  sink(EngineEvent{std::string(STARTING_EMBEDDINGS_TEXT)});
  const EmbeddingContext embedding = TAVRO_TRY(get_embedding_client(service.engine));
  sink(EngineEvent{""});

  const ProgressContext progress{service, [&sink](UiEvent event) { sink(std::move(event)); },
                                 seams};
  const IndexSummary indexed =
      TAVRO_TRY(index_queued(store, source, readers, embedding, INDEX_CHUNK_OPTIONS, progress));
  invalidate_vector_cache(service);
  sink(index_done_event(indexed));
  return indexed.waiting;
}

// After the last pass: files still locked end as errors; young or changing ones stay
// queued without one.
ServiceResult<void> final_step(Service& service) {
  auto store = TAVRO_TRY(open_store(service));
  const std::int64_t source = TAVRO_TRY(current_source(store));
  TAVRO_TRY(store.db().execute(
      "UPDATE documents SET status = 'error' "
      "WHERE source_id = ?1 AND status = 'queued' AND substr(error, 1, 4) = 'låst'",
      source));
  return {};
}

}  // namespace

std::expected<WalkListing, std::error_code> walk_folder(const std::filesystem::path& root,
                                                        std::string_view rel,
                                                        std::span<const FolderRule> rules,
                                                        std::span<const std::string> exclusions,
                                                        platform::Folders& folders) {
  auto dir = folders.open(rel.empty() ? root : root / std::string(rel));
  if (!dir) return std::unexpected(dir.error());
  WalkListing out;
  Walk walk{rules, exclusions, out, {}};
  if (const auto id = (*dir)->identity()) walk.seen.insert(*id);
  walk_open(walk, **dir, std::string(rel));
  return out;
}

ServiceResult<void> scan_and_index(Service& service, const EventSink& sink, const JobSeams& seams,
                                   platform::Folders& folders) {
  for (std::size_t pass = 0;; ++pass) {
    std::uint64_t waiting = 0;
    {
      auto claim = TAVRO_TRY(claim_flag(service.job_busy));
      // The pass's store closes inside run_pass, before the claim is released.
      waiting = TAVRO_TRY(run_pass(service, sink, seams, folders));
    }
    if (waiting == 0) return {};
    if (pass == PASS_PAUSES.size()) return final_step(service);
    sink(EngineEvent{fmt::format("Väntar på att {} fil(er) ska bli lediga…", waiting)});
    seams.pause(PASS_PAUSES[pass]);
  }
}

}  // namespace tavro
