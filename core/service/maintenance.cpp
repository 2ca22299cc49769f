#include "core/service/maintenance.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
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

// A folder listed whole: the files to delete and its subfolders, by name. Only the
// folders on the way down are open at any time, listing or deleting, so the descriptors
// a clear takes grow with the depth of the tree, not with its size.
struct ListedFolder {
  std::string name;  // in its parent; empty for the folder cleared
  std::vector<platform::DirEntry> files;
  std::vector<ListedFolder> folders;
};

// The subfolder `name` of `parent`, opened without following a link; none when it cannot
// be opened for anything but a shortage (gone meanwhile, or not readable: left as it is).
std::expected<std::unique_ptr<platform::FolderListing>, LibraryError> open_below(
    const platform::FolderListing& parent, std::string_view name) {
  auto child = parent.open_child(name);
  if (child) return std::move(*child);
  if (platform::is_shortage_error(child.error())) {
    return std::unexpected(LibraryError::shortage(child.error()));
  }
  return nullptr;
}

std::expected<ListedFolder, LibraryError> list_folder(platform::FolderListing& listing,
                                                      std::string name, const KeptFiles& kept) {
  ListedFolder folder{.name = std::move(name), .files = {}, .folders = {}};
  while (auto entry = listing.next()) {
    switch (entry->kind) {
      case platform::EntryKind::Directory:
        if (const auto child = TAVRO_TRY(open_below(listing, entry->name))) {
          folder.folders.push_back(TAVRO_TRY(list_folder(*child, entry->name, kept)));
        }
        break;
      case platform::EntryKind::Symlink: break;  // neither followed nor deleted
      case platform::EntryKind::File:
      case platform::EntryKind::Other:
        if (!is_kept(entry->name, kept)) folder.files.push_back(std::move(*entry));
        break;
    }
  }
  if (platform::is_shortage_error(listing.error())) {
    return std::unexpected(LibraryError::shortage(listing.error()));
  }
  return folder;
}

// The listing of `path`, or none when it cannot be opened for anything but a shortage.
std::expected<std::optional<ListedFolder>, LibraryError> list_to_clear(
    const std::filesystem::path& path, const KeptFiles& kept, platform::Folders& folders) {
  auto listing = folders.open(path);
  if (!listing) {
    if (platform::is_shortage_error(listing.error())) {
      return std::unexpected(LibraryError::shortage(listing.error()));
    }
    return std::nullopt;
  }
  return TAVRO_TRY(list_folder(**listing, {}, kept));
}

// Deletes what was listed in the folder open as `listing`, and below it. A folder gone or
// unreadable since it was listed is passed over, as a file that cannot be deleted is.
ClearResult delete_listed(const platform::FolderListing& listing, const ListedFolder& folder) {
  ClearedFiles cleared;
  for (const auto& file : folder.files) {
    if (listing.remove_file(file.name)) {
      ++cleared.files;
      cleared.bytes += file.size;
    }
  }
  for (const auto& below : folder.folders) {
    if (const auto child = TAVRO_TRY(open_below(listing, below.name))) {
      cleared += TAVRO_TRY(delete_listed(*child, below));
    }
  }
  return cleared;
}

ClearResult delete_listed(const std::filesystem::path& path,
                          const std::optional<ListedFolder>& folder, platform::Folders& folders) {
  if (!folder) return ClearedFiles{};
  auto listing = folders.open(path);
  if (!listing) {
    if (platform::is_shortage_error(listing.error())) {
      return std::unexpected(LibraryError::shortage(listing.error()));
    }
    return ClearedFiles{};
  }
  return delete_listed(**listing, *folder);
}

}  // namespace

ClearResult clear_folder_files(const std::filesystem::path& folder, const KeptFiles& kept,
                               platform::Folders& folders) {
  return delete_listed(folder, TAVRO_TRY(list_to_clear(folder, kept, folders)), folders);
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
  ClearedFiles cleared = TAVRO_TRY(delete_listed(data_dir / "logs", logs, folders));
  cleared += TAVRO_TRY(delete_listed(data_dir / "temp", temp, folders));
  return cleared;
}

ClearResult clear_temp_files(const std::filesystem::path& library_path, LocalEngine& engine) {
  // Status first: a start that begins after it is still named by the server files.
  const EngineStatus status = engine.engine_status();
  const std::vector<std::string> server_files = engine.server_file_prefixes();
  return clear_temp_files(library_path, status, server_files);
}

}  // namespace tavro
