// The folder tree the user ticks folders in: the subfolders under the root with the
// state each one's rules give it.
//
// The tree is bounded (at most 3000 nodes, at most 8 levels below the root), computed
// afresh on every call and cached nowhere. Only real folders count: symbolic links are
// neither shown nor entered, names starting with "." and "node_modules" are left out,
// and so are names that are not valid UTF-8, which no rule could ever name. Siblings
// are ordered by their Unicode lower-case form, ties keeping listing order.
//
// A folder that cannot be listed for its rights or its drive is shown without
// subfolders. This process running short of descriptors or memory anywhere in the tree
// (opening the root or a folder, or a listing ending so) fails the whole tree with
// LibraryError::Shortage: a tree without the folders it could not list would show them
// as not there.
//
// Threads: runs on the caller's thread (the main thread for the folder command) and
// opens its own Store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/index/folder_rules.hpp"
#include "core/store/store.hpp"
#include "platform/fs/directory.hpp"

namespace tavro {

enum class FolderState {
  Included,   // its own rule, included
  Excluded,   // its own rule, not included
  Inherited,  // no rule of its own, included through an ancestor's
  None,       // not included
};

// "included", "excluded", "inherited", "none".
std::string_view folder_state_text(FolderState state);

struct FolderNode {
  std::string name;  // the folder's own name
  std::string rel;   // relative to the root, '/'-separated
  FolderState state = FolderState::None;
  std::vector<FolderNode> children;  // display order

  bool operator==(const FolderNode&) const = default;
};

inline constexpr std::size_t FOLDER_TREE_MAX_NODES = 3000;
// Levels of subfolders shown below the root; the deepest is shown without children.
inline constexpr std::uint32_t FOLDER_TREE_MAX_LEVELS = 8;

// The page's form: an array of {"name","rel","state","children"} objects.
nlohmann::ordered_json folder_tree_json(std::span<const FolderNode> nodes);

// The state a folder at `rel` gets from `rules`.
FolderState folder_state(std::string_view rel, std::span<const FolderRule> rules);

// The next entry of `listing` that is a real folder with a UTF-8 name not skipped by
// is_skipped_folder (without exclusions), or none at the end or after a read error
// (the listing's error()). Files are passed over without being examined: the root of a
// first scan may hold tens of thousands, and the page asks for the tree again as the
// scan goes.
std::optional<std::string> next_subfolder(platform::FolderListing& listing);

// The subfolders of root/rel at `depth` (0 for the root's own), each with its subtree,
// spending one of `budget` per node, depth first, listed through `folders`. A folder
// that cannot be opened gives an empty list, one whose listing fails part-way the
// folders read before; depth beyond the last level gives an empty list. Fails with
// LibraryError::Shortage, and nothing else, when this process ran short anywhere.
[[nodiscard]] LibraryResult<std::vector<FolderNode>> build_folder_tree(
    const std::filesystem::path& root, std::string_view rel, std::span<const FolderRule> rules,
    std::uint32_t depth, std::size_t& budget,
    platform::Folders& folders = platform::system_folders());

// The tree under the current root with its rules; empty when no root is chosen or the
// root cannot be listed (not there, its rights, its drive); the shortage as above.
[[nodiscard]] ServiceResult<std::vector<FolderNode>> load_folder_tree(
    Service& service, platform::Folders& folders = platform::system_folders());

}  // namespace tavro
