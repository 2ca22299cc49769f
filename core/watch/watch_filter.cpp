/*
 * Splits a root-relative path on '/', dropping empty parts, then tests the folder parts against
 * the skip rules and the last part's name and extension. The parent path is rebuilt for the
 * folder-rule test only when the extension is known.
 */
#include "core/watch/watch_filter.hpp"

#include "core/index/media_types.hpp"
#include "core/unicode.hpp"

namespace tavro {

bool is_relevant_path(std::string_view rel_path, std::span<const FolderRule> rules,
                      std::span<const std::string> exclusions) {
  std::vector<std::string_view> parts;
  // Letting pos reach the size yields the last part: "a//b/" gives parts "a" and "b", while "" and
  // "/" give none.
  for (std::size_t pos = 0; pos <= rel_path.size();) {
    const std::size_t slash = std::min(rel_path.find('/', pos), rel_path.size());
    if (slash > pos) parts.push_back(rel_path.substr(pos, slash - pos));
    pos = slash + 1;
  }
  if (parts.empty()) return false;
  const std::string_view last = parts.back();
  parts.pop_back();
  for (const std::string_view folder : parts) {
    if (is_skipped_folder(folder, exclusions)) return false;
  }
  if (is_skipped_file(last)) return false;
  const std::size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return !is_skipped_folder(last, exclusions);
  if (!media_type_for_extension(to_lower(last.substr(dot + 1)))) return false;
  std::string parent;
  for (const std::string_view folder : parts) {
    if (!parent.empty()) parent.push_back('/');
    parent.append(folder);
  }
  return is_included(parent, rules);
}

}  // namespace tavro
