#include "platform/fs/folder_size.hpp"

#include <sys/stat.h>

#include "platform/fs/directory.hpp"

namespace tavro::platform {
namespace {

// Entries the listing could not examine are skipped by the listing itself.
std::uint64_t listing_size(Directory& folder) {
  std::uint64_t total = 0;
  while (auto entry = folder.next()) {
    switch (entry->kind) {
      case EntryKind::File: total += entry->size; break;
      case EntryKind::Directory:
        if (auto child = folder.open_subfolder(entry->name)) total += listing_size(*child);
        break;
      case EntryKind::Symlink:
      case EntryKind::Other: break;
    }
  }
  return total;
}

}  // namespace

std::uint64_t folder_size(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  if (S_ISREG(info.st_mode)) return static_cast<std::uint64_t>(info.st_size);
  if (!S_ISDIR(info.st_mode)) return 0;
  auto folder = Directory::open(path);
  if (!folder) return 0;
  // A folder swapped for a link after the lstat would be followed by the open.
  const auto identity = folder->identity();
  const FolderIdentity seen{info.st_dev, info.st_ino};
  if (!identity || *identity != seen) return 0;
  return listing_size(*folder);
}

}  // namespace tavro::platform
