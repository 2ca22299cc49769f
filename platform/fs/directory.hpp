// Directory listing without following symbolic links.
//
// A Directory is one open folder read entry by entry. Each entry is looked at with
// fstatat(AT_SYMLINK_NOFOLLOW), so a symbolic link is reported as a link and never as
// what it points to, and subfolders are opened relative to their parent with O_NOFOLLOW,
// so a folder swapped for a link between listing and opening is refused rather than
// followed. Names are the bytes on disk: deciding what to do with a name that is not
// UTF-8 is the caller's business.
//
// Threads: a Directory belongs to one thread at a time. It owns its descriptor and
// closes it when dropped; move-only.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace tavro::platform {

enum class EntryKind { File, Directory, Symlink, Other };

// One entry of a listing, as lstat sees it.
struct DirEntry {
  std::string name;  // raw bytes, never "." or ".."
  EntryKind kind = EntryKind::Other;
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;  // last modification, milliseconds since 1970; 0 before
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

class Directory {
 public:
  // Opens `path` for listing. Links along the path are followed as the system does:
  // the caller chose this path.
  [[nodiscard]] static std::expected<Directory, std::error_code> open(
      const std::filesystem::path& path);

  // Opens the subfolder `name` of this folder; a link, a non-folder, or a name that is
  // empty, ".", ".." or holds '/' is refused.
  [[nodiscard]] std::expected<Directory, std::error_code> open_subfolder(
      std::string_view name) const;

  // The next entry, or none at the end. Entries that vanish or cannot be examined
  // before they are read are passed over.
  std::optional<DirEntry> next();

  // The device and inode of this folder itself, so a walk can tell a folder it meets a
  // second time (through a bind mount) from a new one.
  [[nodiscard]] std::expected<std::pair<std::uint64_t, std::uint64_t>, std::error_code> identity()
      const;

  // Why the listing ended early (a read error), or no error at a clean end.
  std::error_code error() const { return error_; }

 private:
  struct Closer {
    void operator()(void* dir) const;
  };
  explicit Directory(void* dir) : dir_(dir) {}

  std::unique_ptr<void, Closer> dir_;  // a DIR*
  std::error_code error_;
};

}  // namespace tavro::platform
