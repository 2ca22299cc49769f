#include "platform/fs/folder_size.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "platform/fs/file.hpp"

namespace tavro::platform {
namespace {

using Size = std::expected<std::uint64_t, std::error_code>;

// 0 for a failure that is the path's own; a shortage stays the error.
Size zero_unless_shortage(const std::error_code& error) {
  if (is_shortage_error(error)) return std::unexpected(error);
  return 0;
}

// Entries the listing could not examine are skipped by the listing itself.
Size listing_size(FolderListing& folder) {
  std::uint64_t total = 0;
  while (auto entry = folder.next()) {
    switch (entry->kind) {
      case EntryKind::File: total += entry->size; break;
      case EntryKind::Directory: {
        auto child = folder.open_child(entry->name);
        const Size below = child ? listing_size(**child) : zero_unless_shortage(child.error());
        if (!below) return below;
        total += *below;
        break;
      }
      case EntryKind::Symlink:
      case EntryKind::Other: break;
    }
  }
  if (is_shortage_error(folder.error())) return std::unexpected(folder.error());
  return total;
}

}  // namespace

Size folder_size(const std::filesystem::path& path, Folders& folders) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    return zero_unless_shortage({errno, std::generic_category()});
  }
  if (S_ISREG(info.st_mode)) return static_cast<std::uint64_t>(info.st_size);
  if (!S_ISDIR(info.st_mode)) return 0;
  auto folder = folders.open(path);
  if (!folder) return zero_unless_shortage(folder.error());
  // A folder swapped for a link after the lstat would be followed by the open.
  const auto identity = (*folder)->identity();
  if (!identity) return zero_unless_shortage(identity.error());
  const FolderIdentity seen{info.st_dev, info.st_ino};
  if (*identity != seen) return 0;
  return listing_size(**folder);
}

}  // namespace tavro::platform
