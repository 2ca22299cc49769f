#include "core/index/folder_rules.hpp"

#include <system_error>

namespace tavro {
namespace {

bool is_folder(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

}  // namespace

LibraryResult<std::vector<FolderRule>> load_folder_rules(Store& store, std::int64_t source_id) {
  auto stmt = TAVRO_TRY(store.db().prepare(
      "SELECT relative_path, included, recursive FROM source_folders WHERE source_id = ?1 "
      "ORDER BY relative_path"));
  stmt.bind(1, source_id);
  std::vector<FolderRule> rules;
  while (TAVRO_TRY(stmt.step())) {
    rules.push_back({stmt.column_text(0), stmt.column_int64(1) != 0, stmt.column_int64(2) != 0});
  }
  return rules;
}

LibraryResult<std::vector<std::string>> missing_folders(Store& store, std::int64_t source_id) {
  const auto root = TAVRO_TRY(source_root_path(store, source_id));
  if (!is_folder(root)) return std::vector<std::string>{};
  std::vector<std::string> missing;
  for (auto& rule : TAVRO_TRY(load_folder_rules(store, source_id))) {
    if (rule.included && !is_folder(root / rule.relative_path)) {
      missing.push_back(std::move(rule.relative_path));
    }
  }
  return missing;
}

}  // namespace tavro
