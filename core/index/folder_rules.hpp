// Folder rules: which subfolders under the root folder are read. A rule names a folder
// relative to the root ('/'-separated), whether it is included and whether the rule
// covers its subfolders; the most specific rule decides.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/store.hpp"

namespace tavro {

struct FolderRule {
  std::string relative_path;
  bool included = true;
  bool recursive = true;

  bool operator==(const FolderRule&) const = default;
};

// The source's rules, ordered by relative_path.
[[nodiscard]] LibraryResult<std::vector<FolderRule>> load_folder_rules(Store& store,
                                                                       std::int64_t source_id);

// The relative paths of included rules whose folder does not exist, in rule order;
// empty when the root itself is not a folder.
[[nodiscard]] LibraryResult<std::vector<std::string>> missing_folders(Store& store,
                                                                      std::int64_t source_id);

}  // namespace tavro
