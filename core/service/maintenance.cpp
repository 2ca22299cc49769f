#include "core/service/maintenance.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "core/service/local_engine.hpp"
#include "platform/fs/file.hpp"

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

LibraryError shortage(const std::error_code& error) {
  return LibraryError::Shortage{error.value()};
}

// A folder listed whole: the files to delete, and its subfolders, each held open, so
// that deleting opens nothing and cannot itself run short of descriptors.
struct ListedFolder {
  std::unique_ptr<platform::FolderListing> listing;
  std::vector<platform::DirEntry> files;
  std::vector<ListedFolder> folders;
};

std::expected<ListedFolder, LibraryError> list_folder(
    std::unique_ptr<platform::FolderListing> listing, const KeptFiles& kept) {
  ListedFolder folder{.listing = std::move(listing), .files = {}, .folders = {}};
  while (auto entry = folder.listing->next()) {
    switch (entry->kind) {
      case platform::EntryKind::Directory: {
        auto child = folder.listing->open_child(entry->name);
        if (child) {
          folder.folders.push_back(TAVRO_TRY(list_folder(std::move(*child), kept)));
        } else if (platform::is_shortage_error(child.error())) {
          return std::unexpected(shortage(child.error()));
        }
        break;
      }
      case platform::EntryKind::Symlink: break;  // neither followed nor deleted
      case platform::EntryKind::File:
      case platform::EntryKind::Other:
        if (!is_kept(entry->name, kept)) folder.files.push_back(std::move(*entry));
        break;
    }
  }
  if (platform::is_shortage_error(folder.listing->error())) {
    return std::unexpected(shortage(folder.listing->error()));
  }
  return folder;
}

// The listing of `path`, or none when it cannot be opened for anything but a shortage.
std::expected<std::optional<ListedFolder>, LibraryError> list_to_clear(
    const std::filesystem::path& path, const KeptFiles& kept, platform::Folders& folders) {
  auto listing = folders.open(path);
  if (!listing) {
    if (platform::is_shortage_error(listing.error())) {
      return std::unexpected(shortage(listing.error()));
    }
    return std::nullopt;
  }
  return TAVRO_TRY(list_folder(std::move(*listing), kept));
}

ClearedFiles delete_listed(const ListedFolder& folder) {
  ClearedFiles cleared;
  for (const auto& file : folder.files) {
    if (folder.listing->remove_file(file.name)) {
      ++cleared.files;
      cleared.bytes += file.size;
    }
  }
  for (const auto& below : folder.folders) cleared += delete_listed(below);
  return cleared;
}

ClearedFiles delete_listed(const std::optional<ListedFolder>& folder) {
  return folder ? delete_listed(*folder) : ClearedFiles{};
}

}  // namespace

ClearResult clear_folder_files(const std::filesystem::path& folder, const KeptFiles& kept,
                               platform::Folders& folders) {
  return delete_listed(TAVRO_TRY(list_to_clear(folder, kept, folders)));
}

std::filesystem::path parent_folder(const std::filesystem::path& path) {
  if (!path.has_relative_path()) return {};
  return path.parent_path();
}

ClearResult clear_temp_files(const std::filesystem::path& library_path, const EngineStatus& status,
                             std::span<const std::string> server_files,
                             platform::Folders& folders) {
  const auto data_dir = parent_folder(library_path);
  if (data_dir.empty()) return ClearedFiles{};
  const KeptFiles kept{
      .key_files = !(status.embedding == "stopped" && status.generation == "stopped"),
      .name_prefixes = server_files};
  const auto logs = TAVRO_TRY(list_to_clear(data_dir / "logs", kept, folders));
  const auto temp = TAVRO_TRY(list_to_clear(data_dir / "temp", kept, folders));
  ClearedFiles cleared = delete_listed(logs);
  cleared += delete_listed(temp);
  return cleared;
}

ClearResult clear_temp_files(const std::filesystem::path& library_path, LocalEngine& engine) {
  // Status first: a start that begins after it is still named by the server files.
  const EngineStatus status = engine.engine_status();
  const std::vector<std::string> server_files = engine.server_file_prefixes();
  return clear_temp_files(library_path, status, server_files);
}

}  // namespace tavro
