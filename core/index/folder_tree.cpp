/*
 * Builds the folder tree the user ticks folders in. load_folder_tree reads the root and rules from
 * the store, build_folder_tree opens the starting folder, and build_level lists it through
 * next_subfolder, sorts the names and recurses into each child opened through its parent. One
 * budget, passed by reference, is shared by the whole walk, so nodes are spent depth first and the
 * walk stops once it reaches zero. Each node's state comes from folder_state; folder_tree_json and
 * node_json call each other to turn nodes into the page's array.
 */
#include "core/index/folder_tree.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "core/service/service.hpp"
#include "core/unicode.hpp"
#include "platform/fs/directory.hpp"
#include "platform/fs/file.hpp"

namespace tavro {
namespace {

// The root's children get no leading '/': ("", "A") gives "A", ("A", "B") gives "A/B".
std::string child_rel(std::string_view rel, std::string_view name) {
  if (rel.empty()) return std::string(name);
  std::string out(rel);
  out += '/';
  out += name;
  return out;
}

// The listing's subfolder names in display order: by lower-cased form, compared as
// bytes, ties in listing order. A listing that ended for a shortage is its error;
// one that ended otherwise gives the names read before.
LibraryResult<std::vector<std::string>> sorted_subfolders(platform::FolderListing& listing) {
  struct Keyed {
    std::string key;
    std::string name;
  };
  // Each key is lower-cased once per name rather than on every comparison of the sort.
  std::vector<Keyed> keyed;
  while (auto name = next_subfolder(listing)) {
    auto key = to_lower(*name);
    keyed.push_back({std::move(key), std::move(*name)});
  }
  // Checked after the loop because next_subfolder stops on any error; only a shortage fails, other
  // errors keep the names read so far.
  if (platform::is_shortage_error(listing.error())) {
    return std::unexpected(LibraryError::shortage(listing.error()));
  }
  // A stable sort keeps listing order for equal keys, e.g. "Docs" and "docs" both key to "docs".
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
  std::vector<std::string> names;
  names.reserve(keyed.size());
  for (auto& k : keyed) names.push_back(std::move(k.name));
  return names;
}

// Children are opened through their parent without following links, so a folder
// swapped for a link while the tree is built is not entered.
LibraryResult<std::vector<FolderNode>> build_level(platform::FolderListing& folder,
                                                   std::string_view rel,
                                                   std::span<const FolderRule> rules,
                                                   std::uint32_t depth, std::size_t& budget) {
  auto names = TAVRO_TRY(sorted_subfolders(folder));
  std::vector<FolderNode> nodes;
  for (auto& name : names) {
    // The budget is spent before recursing, so a node counts even when its own subtree is cut.
    // Once it is zero, every outer level breaks too, dropping the remaining siblings.
    if (budget == 0) break;
    --budget;
    FolderNode node;
    node.rel = child_rel(rel, name);
    node.state = folder_state(node.rel, rules);
    // Nodes built at depth 7 fail 7 + 1 < 8, so they are kept but never opened and show no
    // children.
    if (depth + 1 < FOLDER_TREE_MAX_LEVELS) {
      auto child = folder.open_child(name);
      if (child) {
        node.children = TAVRO_TRY(build_level(**child, node.rel, rules, depth + 1, budget));
      } else if (platform::is_shortage_error(child.error())) {
        return std::unexpected(LibraryError::shortage(child.error()));
      }
    }
    // The name is moved only here, after child_rel and open_child have used it.
    node.name = std::move(name);
    nodes.push_back(std::move(node));
  }
  return nodes;
}

nlohmann::ordered_json node_json(const FolderNode& node) {
  return {{"name", node.name},
          {"rel", node.rel},
          {"state", folder_state_text(node.state)},
          {"children", folder_tree_json(node.children)}};
}

}  // namespace

std::string_view folder_state_text(FolderState state) {
  switch (state) {
    case FolderState::Included: return "included";
    case FolderState::Excluded: return "excluded";
    case FolderState::Inherited: return "inherited";
    case FolderState::None: break;
  }
  return "none";
}

nlohmann::ordered_json folder_tree_json(std::span<const FolderNode> nodes) {
  auto array = nlohmann::ordered_json::array();
  for (const auto& node : nodes) array.push_back(node_json(node));
  return array;
}

// A folder's own rule wins over inheritance, so an excluded rule gives Excluded, not None; without
// one, is_included chooses between Inherited and None.
FolderState folder_state(std::string_view rel, std::span<const FolderRule> rules) {
  for (const auto& rule : rules) {
    if (rule.relative_path == rel) {
      return rule.included ? FolderState::Included : FolderState::Excluded;
    }
  }
  return is_included(rel, rules) ? FolderState::Inherited : FolderState::None;
}

std::optional<std::string> next_subfolder(platform::FolderListing& listing) {
  while (auto name = listing.next_folder_name()) {
    if (!is_valid_utf8(std::string_view(*name))) continue;
    if (is_skipped_folder(*name, {})) continue;
    return name;
  }
  return std::nullopt;
}

LibraryResult<std::vector<FolderNode>> build_folder_tree(const std::filesystem::path& root,
                                                         std::string_view rel,
                                                         std::span<const FolderRule> rules,
                                                         std::uint32_t depth, std::size_t& budget,
                                                         platform::Folders& folders) {
  // Stops calls made at or past the last level; build_level already stops opening children there.
  if (depth >= FOLDER_TREE_MAX_LEVELS) return {};
  auto folder = folders.open(rel.empty() ? root : root / rel);
  if (!folder) {
    if (platform::is_shortage_error(folder.error())) {
      return std::unexpected(LibraryError::shortage(folder.error()));
    }
    // A folder that cannot be opened for any reason other than a shortage gives an empty list, not
    // an error.
    return {};
  }
  return build_level(**folder, rel, rules, depth, budget);
}

ServiceResult<std::vector<FolderNode>> load_folder_tree(Service& service,
                                                        platform::Folders& folders) {
  auto store = TAVRO_TRY(open_store(service));
  const auto source_id = TAVRO_TRY(first_source_id(store));
  // No source row means no root has been chosen yet.
  if (!source_id) return std::vector<FolderNode>{};
  const auto root = TAVRO_TRY(source_root_path(store, *source_id));
  const auto rules = TAVRO_TRY(load_folder_rules(store, *source_id));
  std::size_t budget = FOLDER_TREE_MAX_NODES;
  return TAVRO_TRY(build_folder_tree(root, "", rules, 0, budget, folders));
}

}  // namespace tavro
