// Directory listing without following symbolic links.
//
// A Directory is one open folder read entry by entry. Each entry is looked at with
// fstatat(AT_SYMLINK_NOFOLLOW), so a symbolic link is reported as a link and never as
// what it points to, and subfolders are opened relative to their parent with O_NOFOLLOW,
// so a folder swapped for a link between listing and opening is refused rather than
// followed. Names are the bytes on disk: deciding what to do with a name that is not
// UTF-8 is the caller's business.
//
// A listing that could not see every entry says so through error(): the walk must not
// take a folder it saw only in part for the whole folder. FolderListing and Folders are
// also the test seam: a test hands the walk its own Folders that fails on demand.
//
// Threads: a listing belongs to one thread at a time. A Directory owns its descriptor
// and closes it when dropped; move-only. system_folders() may be used from any thread.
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

using FolderIdentity = std::pair<std::uint64_t, std::uint64_t>;  // device, inode

// One open folder read entry by entry.
class FolderListing {
 public:
  virtual ~FolderListing() = default;

  // The next entry, or none at the end or after a read error.
  virtual std::optional<DirEntry> next() = 0;
  // The name of the next entry that is a folder (a link to one is not), or none at the
  // end or after a read error; the other entries are passed over, as next() would read
  // them.
  virtual std::optional<std::string> next_folder_name();
  // Opens the subfolder `name` without following a link.
  [[nodiscard]] virtual std::expected<std::unique_ptr<FolderListing>, std::error_code> open_child(
      std::string_view name) const = 0;
  // The device and inode of this folder itself.
  [[nodiscard]] virtual std::expected<FolderIdentity, std::error_code> identity() const = 0;
  // Deletes the entry `name` of this folder: a link is removed itself and never
  // followed, a folder is refused.
  [[nodiscard]] virtual std::expected<void, std::error_code> remove_file(
      std::string_view name) const = 0;
  // Why the listing is incomplete: a read error ended it early, or an entry could not be
  // examined; no error when every entry was seen (one that vanished meanwhile included).
  virtual std::error_code error() const = 0;
};

// What one look (stat, following links as the system does) finds at a path.
enum class FolderLook {
  Folder,      // a folder
  Missing,     // nothing there (ENOENT, ENOTDIR), or something that is not a folder
  Unreadable,  // the look itself failed otherwise (is_unreadable_error): its drive, rights
};
// The look at `path`; the error, when this process lacked the descriptors or memory to
// make it (is_shortage_error), says nothing of the path and is the caller's to pass on.
[[nodiscard]] std::expected<FolderLook, std::error_code> look_at_folder(
    const std::filesystem::path& path);

// Where listings and looks come from: the system, or a test's stand-in.
class Folders {
 public:
  virtual ~Folders() = default;
  // Opens `path` for listing, following links along it as the system does.
  [[nodiscard]] virtual std::expected<std::unique_ptr<FolderListing>, std::error_code> open(
      const std::filesystem::path& path) = 0;
  // Looks at `path` as look_at_folder does.
  [[nodiscard]] virtual std::expected<FolderLook, std::error_code> look(
      const std::filesystem::path& path) {
    return look_at_folder(path);
  }
};

// The system's listings (Directory). Lives for the whole process.
Folders& system_folders();

class Directory final : public FolderListing {
 public:
  // Opens `path` for listing. Links along the path are followed as the system does:
  // the caller chose this path.
  [[nodiscard]] static std::expected<Directory, std::error_code> open(
      const std::filesystem::path& path);

  // Opens the subfolder `name` of this folder; a link, a non-folder, or a name that is
  // empty, ".", ".." or holds '/' is refused.
  [[nodiscard]] std::expected<Directory, std::error_code> open_subfolder(
      std::string_view name) const;

  // The next entry, or none at the end or after a read error. Entries that vanish or
  // cannot be examined before they are read are passed over; one that could not be
  // examined for another reason than vanishing is recorded in error().
  std::optional<DirEntry> next() override;

  // The name of the next entry that is a folder (a link to one is not), or none at the
  // end or after a read error. Entries the listing itself marks as something else are
  // passed over without being examined, so a folder of many files is cheap to list for
  // its subfolders.
  std::optional<std::string> next_folder_name() override;

  [[nodiscard]] std::expected<std::unique_ptr<FolderListing>, std::error_code> open_child(
      std::string_view name) const override;

  // Deletes the entry `name` of this folder with unlinkat: a link is removed itself and
  // never followed, a folder is refused; names as for open_subfolder.
  [[nodiscard]] std::expected<void, std::error_code> remove_file(
      std::string_view name) const override;

  // The device and inode of this folder itself, so a walk can tell a folder it meets a
  // second time (through a bind mount) from a new one.
  [[nodiscard]] std::expected<FolderIdentity, std::error_code> identity() const override;

  // The first read error or entry that could not be examined, or no error.
  std::error_code error() const override { return error_; }

 private:
  struct Closer {
    void operator()(void* dir) const;
  };
  explicit Directory(void* dir) : dir_(dir) {}

  std::unique_ptr<void, Closer> dir_;  // a DIR*
  std::error_code error_;
};

}  // namespace tavro::platform
