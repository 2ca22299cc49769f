// Which changes under the root folder matter to the library: the filter the watcher's
// handler asks before it wakes the watch worker. It owns a copy of the root's folder
// rules and exclusions taken when watching started, so it never opens the library.
//
// Threads: any; the filter is read-only once built (the watcher's thread calls it).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/index/folder_rules.hpp"

namespace tavro {

// Whether a change at `rel_path` (relative to the root, '/'-separated) matters:
// - the root itself (no non-empty part) does not;
// - nothing inside a skipped folder (a part before the last: ".name", node_modules, an
//   exclusion) does, nor a skipped file name (`is_skipped_file`);
// - a last part without "." is taken for a folder and matters unless its own name is a
//   skipped folder name, whatever the rules say;
// - otherwise the extension after the final "." (lower-cased) must be in the media-type
//   table, unsupported ones included, and the parent folder included by the rules.
bool is_relevant_path(std::string_view rel_path, std::span<const FolderRule> rules,
                      std::span<const std::string> exclusions);

struct WatchFilter {
  std::vector<FolderRule> rules;
  std::vector<std::string> exclusions;

  bool operator()(std::string_view rel_path) const {
    return is_relevant_path(rel_path, rules, exclusions);
  }
};

}  // namespace tavro
