// Folder rules: which subfolders under the root folder are read, the names that are
// never read, and the change of the root folder itself.
//
// A rule names a folder relative to the root ('/'-separated, no leading or trailing
// '/', the empty text for the root), whether it is included and whether it covers the
// folders below it; the most specific covering rule decides. Rules belong to the
// source row, not to a path on disk, so a new root keeps them. Relative paths are
// compared byte for byte: letter case matters.
//
// Threads: the pure tests run on any thread (the scan's job thread, the watcher's
// filter thread); each operation on the library opens or takes its own Store.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/index/root_mounts.hpp"
#include "core/store/store.hpp"

namespace tavro {

class Service;

struct FolderRule {
  std::string relative_path;
  bool included = true;
  bool recursive = true;

  bool operator==(const FolderRule&) const = default;
};

// {"relative_path":…,"included":…,"recursive":…}, as the state snapshot writes a rule.
nlohmann::ordered_json folder_rule_json(const FolderRule& rule);

// Maps columns 0, 1, 2 (relative_path, included, recursive) of a row; non-zero is on.
FolderRule folder_rule_row(const Statement& row);

// The source's rules, ordered by relative_path.
[[nodiscard]] LibraryResult<std::vector<FolderRule>> load_folder_rules(Store& store,
                                                                       std::int64_t source_id);

// The source's excluded folder names (its `exclusions` column). Text that is not a
// JSON array of strings reads as no exclusions, not as an error.
[[nodiscard]] LibraryResult<std::vector<std::string>> load_exclusions(Store& store,
                                                                      std::int64_t source_id);

// The relative paths of included rules whose folder is not there, in rule order: it
// does not exist, or it is (or lies in) a folder whose drive is gone (root_mounts.hpp).
// Empty when the root itself cannot be read. LibraryError::Shortage when this process
// lacked the resources to look at a folder: that says nothing of whether it is there.
[[nodiscard]] LibraryResult<std::vector<std::string>> missing_folders(
    Store& store, std::int64_t source_id, const MountPoints& mounts = {});
// The same, against the root's presence the caller has already found.
[[nodiscard]] LibraryResult<std::vector<std::string>> missing_folders(
    Store& store, std::int64_t source_id, const std::filesystem::path& root,
    const RootPresence& presence);

// True when `rel_path` begins with one of `folders` followed by "/".
bool is_under_any(std::span<const std::string> folders, std::string_view rel_path);

// Whether the folder at `rel_path` is read. The root ("") always is; otherwise the
// longest covering rule decides: its own rule by `included`, an ancestor's only when
// that rule is included and recursive. No covering rule: not read.
bool is_included(std::string_view rel_path, std::span<const FolderRule> rules);

// Whether anything at or below the folder `rel_path` is read: the folder is included,
// or a rule includes a folder below it. A folder of which nothing is read (excluded by
// the user, or never included) is not waited for when it cannot be read: the user's
// word wins over its drive.
bool is_read_at_or_below(std::string_view rel_path, std::span<const FolderRule> rules);

// Whether the document at `rel_path` lies in a folder that is read (is_included of its
// folder, "" for a file in the root).
bool is_in_read_folder(std::string_view rel_path, std::span<const FolderRule> rules);

// A folder never entered: a name starting with ".", "node_modules", or one of the
// exclusions (exact names, any depth). The empty name is not skipped.
bool is_skipped_folder(std::string_view name, std::span<const std::string> exclusions);

// A file never read, judged on its lower-cased name: starts with "~$" or ".", ends with
// ".tmp", ".part" or ".crdownload", or is "thumbs.db" or "desktop.ini". The empty name
// is not skipped.
bool is_skipped_file(std::string_view name);

// Every "\" becomes "/", then leading and trailing "/" go: "\Projekt\2024\" is
// "Projekt/2024", "/" is "".
std::string normalize_rel_path(std::string_view text);

// Stores the rule for the normalised path, replacing `included` and `recursive` of an
// existing one.
[[nodiscard]] LibraryResult<void> upsert_folder_rule(Store& store, std::int64_t source_id,
                                                     std::string_view rel_path, bool included,
                                                     bool recursive);

// Deletes the rule of the normalised path; no such rule is no error.
[[nodiscard]] LibraryResult<void> delete_folder_rule(Store& store, std::int64_t source_id,
                                                     std::string_view rel_path);

// Includes a folder of the current root; no root is ServiceError::NoRoot.
[[nodiscard]] ServiceResult<void> include_folder(Service& service, std::string_view rel_path,
                                                 bool recursive);

// Makes `folder` the root folder. The first root inserts the source row; a later one
// deletes the orphans of an earlier change, turns every document into an orphan and
// clears last_scan, in pieces that each hold the write lock briefly; the root moves
// with the last of them, so a change that fails or is ended midway leaves the old root
// with some of its documents orphaned, which its next scan takes back by content. Rules
// and exclusions stay; the remembered
// mount points (root_mounts.hpp) are forgotten. The root chosen again (the same folder,
// however spelt) keeps its record and the documents in folders that are away (on a drive
// that is gone, or whose listing fails for its drive: same rows, same chunks), and while
// it cannot be read at all nothing changes; a look or listing this process lacked the
// descriptors or memory for fails the choice (LibraryError::Shortage), changing nothing.
// A path that is not valid UTF-8 is refused:
// stored as text it could never be opened again. Busy while another change of the root
// runs. An index run of the old root ends at its next document from the moment the
// change begins (Service::root_changes). Empties the vector cache on success.
// `mounts`: the mount table, as in root_mounts.hpp.
[[nodiscard]] ServiceResult<void> set_root_folder(Service& service,
                                                  const std::filesystem::path& folder,
                                                  const MountPoints& mounts = {});

}  // namespace tavro
