#include "core/index/folder_rules.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "core/index/documents.hpp"
#include "core/service/service.hpp"
#include "core/unicode.hpp"
#include "platform/fs/directory.hpp"
#include "platform/fs/file.hpp"

namespace tavro {
namespace {

// Nothing there: a folder that cannot be looked at is there, and unreadable, not missing.
// A look this process lacked the resources for says nothing: its error.
LibraryResult<bool> is_missing(const std::filesystem::path& path) {
  const auto look = platform::look_at_folder(path);
  if (!look) return std::unexpected(LibraryError::shortage(look.error()));
  return *look == platform::FolderLook::Missing;
}

bool is_ascii(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Whether `text` equals `lower` (lower-case ASCII) when its ASCII letters are folded.
bool ascii_iequal(std::string_view text, std::string_view lower) {
  return std::ranges::equal(text, lower, [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
  });
}

std::vector<std::string> parse_exclusions(const std::string& text) {
  const auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!json.is_array()) return {};
  std::vector<std::string> names;
  for (const auto& item : json) {
    if (!item.is_string()) return {};
    names.push_back(item.get<std::string>());
  }
  return names;
}

// Turns the source's documents into orphans and moves it to `root_path`. Orphans left by
// an earlier change go first: their chunks were never claimed by a scan. Both in pieces
// (core/store/pieces.hpp); the root moves in the piece that orphans the last rows, so a
// reader meanwhile sees the old root with fewer documents, never the old root's rows
// under the new one, and a change ended midway leaves the old root, whose next scan
// takes its orphans back. The old root's mount points say nothing of the new one.
LibraryResult<void> move_source(Store& store, std::int64_t source_id,
                                const std::string& root_path) {
  Database& db = store.db();
  TAVRO_TRY(remove_orphans(store, source_id));
  return orphan_source_documents(store, source_id, {}, [&]() -> LibraryResult<void> {
    TAVRO_TRY(db.execute("UPDATE sources SET root_path = ?2, last_scan = NULL WHERE id = ?1",
                         source_id, root_path));
    TAVRO_TRY(forget_root_mounts(store));
    return {};
  });
}

// A path as two spellings of one folder compare equal: resolved when it names something,
// else made absolute and normal without a trailing separator (a root on a drive that
// is gone may not exist at all).
std::filesystem::path comparable_path(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::canonical(path, ec);
  if (!ec) return resolved;
  resolved = std::filesystem::absolute(path, ec).lexically_normal();
  if (!resolved.has_filename() && resolved != resolved.root_path()) {
    resolved = resolved.parent_path();
  }
  return resolved;
}

// Whether listing `folder` whole fails otherwise than for its not being there
// (platform::is_unreadable_error: its drive, its rights), as the scan's walk decides
// that a folder is away; a listing this process lacked the resources for, its error.
LibraryResult<bool> listing_fails(const std::filesystem::path& folder) {
  const auto failed = [](const std::error_code& error) -> LibraryResult<bool> {
    if (platform::is_shortage_error(error)) {
      return std::unexpected(LibraryError::shortage(error));
    }
    return platform::is_unreadable_error(error);
  };
  auto listing = platform::system_folders().open(folder);
  if (!listing) return failed(listing.error());
  while ((*listing)->next()) {
  }
  return failed((*listing)->error());
}

// The folders holding the source's documents, and those above them, that cannot be
// listed: away, as a drive that is gone. A folder below one away is not looked at. The
// disk is asked before any write, so a slow drive holds no lock.
LibraryResult<std::vector<std::string>> folders_away(Store& store, std::int64_t source_id,
                                                     const std::filesystem::path& root) {
  std::set<std::string> holding;  // byte order: a folder before the folders below it
  auto rows = TAVRO_TRY(store.db().prepare(
      "SELECT rel_path FROM documents WHERE source_id = ?1 AND status != 'orphan'"));
  rows.bind(1, source_id);
  while (TAVRO_TRY(rows.step())) {
    std::string_view folder = rows.column_text_view(0);
    for (auto slash = folder.rfind('/'); slash != std::string_view::npos;
         slash = folder.rfind('/')) {
      folder = folder.substr(0, slash);
      if (!holding.emplace(folder).second) break;  // and every folder above it
    }
  }
  std::vector<std::string> away;
  for (const auto& folder : holding) {
    if (!is_under_any(away, folder) && TAVRO_TRY(listing_fails(root / folder))) {
      away.push_back(folder);
    }
  }
  return away;
}

// The root chosen again. While it cannot be read nothing changes: its documents wait,
// unavailable, for its drive, and an orphan made now would be deleted before the drive
// is back. Otherwise it is read anew like any root chosen (every row an orphan, whose
// vectors the next index run takes back by content), except what lies in a folder that
// is away: on a drive that is gone, or one whose listing fails for its drive (now, or as
// the last scan recorded). Those keep their rows and chunks for the drive's return, when
// the scan finds them unchanged. The records of its mount points and failed listings,
// which say the same of the same folders, stay.
LibraryResult<void> choose_root_again(Store& store, std::int64_t source_id,
                                      const std::filesystem::path& root,
                                      const MountPoints& mounts) {
  const RootPresence presence = TAVRO_TRY(find_root_presence(store, root, mounts));
  // Nothing is orphaned on a look that said nothing.
  if (presence.shortage) {
    return std::unexpected(LibraryError::shortage(presence.shortage));
  }
  if (!presence.available) return {};
  std::vector<std::string> spared = presence.unmounted;
  // A folder a scan found failing stays away until a scan lists it whole, whatever this
  // look says of it now.
  for (const auto& folder : presence.unreadable) {
    if (!folder.empty() && !is_under_any(spared, folder)) spared.push_back(folder);
  }
  for (auto& folder : TAVRO_TRY(folders_away(store, source_id, root))) {
    if (!is_under_any(spared, folder)) spared.push_back(std::move(folder));
  }
  TAVRO_TRY(remove_orphans(store, source_id));
  return orphan_source_documents(store, source_id, spared, [&]() -> LibraryResult<void> {
    TAVRO_TRY(store.db().execute("UPDATE sources SET last_scan = NULL WHERE id = ?1", source_id));
    return {};
  });
}

}  // namespace

nlohmann::ordered_json folder_rule_json(const FolderRule& rule) {
  return {{"relative_path", rule.relative_path},
          {"included", rule.included},
          {"recursive", rule.recursive}};
}

FolderRule folder_rule_row(const Statement& row) {
  return {row.column_text(0), row.column_int64(1) != 0, row.column_int64(2) != 0};
}

LibraryResult<std::vector<FolderRule>> load_folder_rules(Store& store, std::int64_t source_id) {
  auto stmt = TAVRO_TRY(store.db().prepare(
      "SELECT relative_path, included, recursive FROM source_folders WHERE source_id = ?1 "
      "ORDER BY relative_path"));
  stmt.bind(1, source_id);
  std::vector<FolderRule> rules;
  while (TAVRO_TRY(stmt.step())) rules.push_back(folder_rule_row(stmt));
  return rules;
}

LibraryResult<std::vector<std::string>> load_exclusions(Store& store, std::int64_t source_id) {
  auto stmt = TAVRO_TRY(store.db().prepare("SELECT exclusions FROM sources WHERE id = ?1"));
  stmt.bind(1, source_id);
  if (!TAVRO_TRY(stmt.step())) return std::vector<std::string>{};
  return parse_exclusions(stmt.column_text(0));
}

LibraryResult<std::vector<std::string>> missing_folders(Store& store, std::int64_t source_id,
                                                        const MountPoints& mounts) {
  const auto root = TAVRO_TRY(source_root_path(store, source_id));
  const RootPresence presence = TAVRO_TRY(find_root_presence(store, root, mounts));
  return missing_folders(store, source_id, root, presence);
}

LibraryResult<std::vector<std::string>> missing_folders(Store& store, std::int64_t source_id,
                                                        const std::filesystem::path& root,
                                                        const RootPresence& presence) {
  if (!presence.available) return std::vector<std::string>{};
  std::vector<std::string> missing;
  for (auto& rule : TAVRO_TRY(load_folder_rules(store, source_id))) {
    const std::string& rel = rule.relative_path;
    const bool drive_gone = std::ranges::find(presence.unmounted, rel) != presence.unmounted.end() ||
                            is_under_any(presence.unmounted, rel);
    if (rule.included && (drive_gone || TAVRO_TRY(is_missing(root / rel)))) {
      missing.push_back(std::move(rule.relative_path));
    }
  }
  return missing;
}

bool is_under_any(std::span<const std::string> folders, std::string_view rel_path) {
  for (const auto& folder : folders) {
    if (rel_path.size() > folder.size() && rel_path.starts_with(folder) &&
        rel_path[folder.size()] == '/') {
      return true;
    }
  }
  return false;
}

bool is_included(std::string_view rel_path, std::span<const FolderRule> rules) {
  if (rel_path.empty()) return true;
  const FolderRule* deciding = nullptr;
  for (const auto& rule : rules) {
    const std::string_view path = rule.relative_path;
    const bool covers =
        path == rel_path || (rel_path.size() > path.size() && rel_path.starts_with(path) &&
                             rel_path[path.size()] == '/');
    if (covers && (deciding == nullptr || path.size() > deciding->relative_path.size())) {
      deciding = &rule;
    }
  }
  if (deciding == nullptr || !deciding->included) return false;
  return deciding->relative_path == rel_path || deciding->recursive;
}

bool is_read_at_or_below(std::string_view rel_path, std::span<const FolderRule> rules) {
  if (is_included(rel_path, rules)) return true;
  return std::ranges::any_of(rules, [rel_path](const FolderRule& rule) {
    const std::string_view path = rule.relative_path;
    return rule.included && path.size() > rel_path.size() &&
           (rel_path.empty() || (path.starts_with(rel_path) && path[rel_path.size()] == '/'));
  });
}

bool is_in_read_folder(std::string_view rel_path, std::span<const FolderRule> rules) {
  const auto slash = rel_path.rfind('/');
  return is_included(
      slash == std::string_view::npos ? std::string_view() : rel_path.substr(0, slash), rules);
}

bool is_skipped_folder(std::string_view name, std::span<const std::string> exclusions) {
  if (name.starts_with('.') || name == "node_modules") return true;
  for (const auto& excluded : exclusions) {
    if (name == excluded) return true;
  }
  return false;
}

bool is_skipped_file(std::string_view name) {
  // The scan asks this of every file, so an ASCII name is judged byte by byte without
  // the Unicode tables. Any other name may fold into ASCII (the Kelvin sign becomes
  // "k"), so it is lower-cased by the full rules first.
  std::string folded;
  if (!is_ascii(name)) {
    folded = to_lower(name);
    name = folded;
  }
  const auto starts = [name](std::string_view lower) {
    return name.size() >= lower.size() && ascii_iequal(name.substr(0, lower.size()), lower);
  };
  const auto ends = [name](std::string_view lower) {
    return name.size() >= lower.size() &&
           ascii_iequal(name.substr(name.size() - lower.size()), lower);
  };
  return starts("~$") || starts(".") || ends(".tmp") || ends(".part") || ends(".crdownload") ||
         ascii_iequal(name, "thumbs.db") || ascii_iequal(name, "desktop.ini");
}

std::string normalize_rel_path(std::string_view text) {
  std::string path(text);
  std::replace(path.begin(), path.end(), '\\', '/');
  const auto first = path.find_first_not_of('/');
  if (first == std::string::npos) return {};
  const auto last = path.find_last_not_of('/');
  return path.substr(first, last - first + 1);
}

LibraryResult<void> upsert_folder_rule(Store& store, std::int64_t source_id,
                                       std::string_view rel_path, bool included, bool recursive) {
  return store.db().execute(
      "INSERT INTO source_folders(source_id, relative_path, included, recursive) "
      "VALUES (?1, ?2, ?3, ?4) ON CONFLICT(source_id, relative_path) "
      "DO UPDATE SET included = ?3, recursive = ?4",
      source_id, normalize_rel_path(rel_path), included, recursive);
}

LibraryResult<void> delete_folder_rule(Store& store, std::int64_t source_id,
                                       std::string_view rel_path) {
  return store.db().execute(
      "DELETE FROM source_folders WHERE source_id = ?1 AND relative_path = ?2", source_id,
      normalize_rel_path(rel_path));
}

ServiceResult<void> include_folder(Service& service, std::string_view rel_path, bool recursive) {
  auto store = TAVRO_TRY(open_store(service));
  const std::int64_t source_id = TAVRO_TRY(current_source(store));
  TAVRO_TRY(upsert_folder_rule(store, source_id, rel_path, true, recursive));
  return {};
}

ServiceResult<void> set_root_folder(Service& service, const std::filesystem::path& folder,
                                    const MountPoints& mounts) {
  const std::string& root_path = folder.native();
  if (!is_valid_utf8(std::string_view(root_path))) {
    return std::unexpected(ServiceError(ServiceError::Message{
        fmt::format("mappens sökväg är inte giltig UTF-8 och kan inte väljas som rotmapp: {}",
                    decode_utf8_lossy(std::string_view(root_path)))}));
  }
  // A second change while one writes its pieces would orphan what the first moves.
  const FlagClaim changing = TAVRO_TRY(claim_flag(service.changing_root));
  // From here an index run of the old root ends at its next document.
  const RootChangeCount counted(service);
  auto store = TAVRO_TRY(open_store(service));
  const auto source_id = TAVRO_TRY(first_source_id(store));
  if (!source_id) {
    auto transaction = TAVRO_TRY(Transaction::begin(store.db()));
    TAVRO_TRY(store.db().execute("INSERT INTO sources(root_path) VALUES (?1)", root_path));
    TAVRO_TRY(forget_root_mounts(store));
    TAVRO_TRY(transaction.commit());
  } else {
    const std::filesystem::path current = TAVRO_TRY(source_root_path(store, *source_id));
    if (comparable_path(current) == comparable_path(folder)) {
      TAVRO_TRY(choose_root_again(store, *source_id, current, mounts));
    } else {
      TAVRO_TRY(move_source(store, *source_id, root_path));
    }
  }
  invalidate_vector_cache(service);
  return {};
}

}  // namespace tavro
