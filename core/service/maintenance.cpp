#include "core/service/maintenance.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include "core/service/local_engine.hpp"
#include "platform/fs/directory.hpp"

namespace tavro {
namespace {

bool has_key_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "key";
}

bool is_kept(std::string_view name, const KeptFiles& kept) {
  if (kept.key_files && has_key_extension(name)) return true;
  return std::ranges::any_of(kept.name_prefixes,
                             [&](const std::string& prefix) { return name.starts_with(prefix); });
}

ClearedFiles clear_listing(platform::Directory& dir, const KeptFiles& kept) {
  ClearedFiles cleared;
  // Entries are collected first: deleting while readdir runs may skip or repeat some.
  std::vector<platform::DirEntry> entries;
  while (auto entry = dir.next()) entries.push_back(std::move(*entry));
  for (const auto& entry : entries) {
    switch (entry.kind) {
      case platform::EntryKind::Directory:
        if (auto child = dir.open_subfolder(entry.name)) cleared += clear_listing(*child, kept);
        break;
      case platform::EntryKind::Symlink: break;  // neither followed nor deleted
      case platform::EntryKind::File:
      case platform::EntryKind::Other:
        if (is_kept(entry.name, kept)) break;
        if (dir.remove_file(entry.name)) {
          ++cleared.files;
          cleared.bytes += entry.size;
        }
        break;
    }
  }
  return cleared;
}

}  // namespace

ClearedFiles clear_folder_files(const std::filesystem::path& folder, const KeptFiles& kept) {
  auto dir = platform::Directory::open(folder);
  if (!dir) return {};
  return clear_listing(*dir, kept);
}

std::filesystem::path parent_folder(const std::filesystem::path& path) {
  if (!path.has_relative_path()) return {};
  return path.parent_path();
}

ClearedFiles clear_temp_files(const std::filesystem::path& library_path, const EngineStatus& status,
                              std::span<const std::string> server_files) {
  const auto data_dir = parent_folder(library_path);
  if (data_dir.empty()) return {};
  const KeptFiles kept{
      .key_files = !(status.embedding == "stopped" && status.generation == "stopped"),
      .name_prefixes = server_files};
  ClearedFiles cleared = clear_folder_files(data_dir / "logs", kept);
  cleared += clear_folder_files(data_dir / "temp", kept);
  return cleared;
}

ClearedFiles clear_temp_files(const std::filesystem::path& library_path, LocalEngine& engine) {
  // Status first: a start that begins after it is still named by the server files.
  const EngineStatus status = engine.engine_status();
  const std::vector<std::string> server_files = engine.server_file_prefixes();
  return clear_temp_files(library_path, status, server_files);
}

}  // namespace tavro
