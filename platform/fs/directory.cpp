/*
 * Lists folders and opens them by name through POSIX directory streams. A Directory owns one DIR,
 * built from a descriptor by dir_from_fd and closed by Closer; open_subfolder and remove_file act
 * relative to that descriptor and accept only plain names. next and next_folder_name advance the
 * same stream, so calls to them interleave, and both record the first read or lstat failure in
 * error_. SystemFolders hands out Directory objects behind the Folders interface.
 */
#include "platform/fs/directory.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs/file.hpp"

namespace tavro::platform {
namespace {

DIR* as_dir(void* dir) { return static_cast<DIR*>(dir); }

std::error_code last_error() { return {errno, std::generic_category()}; }

// Wraps an open descriptor in a DIR; the descriptor is closed on failure.
std::expected<DIR*, std::error_code> dir_from_fd(int fd) {
  // A negative descriptor means open or openat failed, and errno still holds that call's error.
  if (fd < 0) return std::unexpected(last_error());
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    // The error is taken before close, which may change errno; on success the DIR owns the
    // descriptor and closedir closes it.
    const auto error = last_error();
    ::close(fd);
    return std::unexpected(error);
  }
  return dir;
}

EntryKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::File;
  if (S_ISDIR(mode)) return EntryKind::Directory;
  if (S_ISLNK(mode)) return EntryKind::Symlink;
  return EntryKind::Other;
}

// One entry of this folder: never empty, ".", "..", or a path through '/'.
bool plain_name(std::string_view name) {
  // An embedded NUL is refused because the name travels as a C string: "a\0b" would otherwise
  // reach "a".
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The next entry other than "." and "..", or null at the end; a read error is kept in
// `error` unless one is there already.
const dirent* read_entry(DIR* dir, std::error_code& error) {
  for (;;) {
    // readdir returns null both at the end and on an error; only a non-zero errno tells them
    // apart.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      // Only the first failure is kept; later ones never overwrite it.
      if (errno != 0 && !error) error = last_error();
      return nullptr;
    }
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") return entry;
  }
}

// lstat of the entry `name`; false when it cannot be examined. Gone since it was listed
// is no error (not part of the folder any more); anything else means the folder was not
// seen whole, kept in `error`.
bool examine(DIR* dir, const char* name, struct stat& info, std::error_code& error) {
  // AT_SYMLINK_NOFOLLOW makes a symlink report as a symlink, not as its target.
  if (::fstatat(::dirfd(dir), name, &info, AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (errno != ENOENT && !error) error = last_error();
  return false;
}

class SystemFolders final : public Folders {
 public:
  std::expected<std::unique_ptr<FolderListing>, std::error_code> open(
      const std::filesystem::path& path) override {
    auto dir = Directory::open(path);
    if (!dir) return std::unexpected(dir.error());
    return std::make_unique<Directory>(std::move(*dir));
  }
};

}  // namespace

std::expected<FolderLook, std::error_code> look_at_folder(const std::filesystem::path& path) {
  struct stat info {};
  // stat follows symlinks, so a link to a folder counts as a folder here.
  if (::stat(path.c_str(), &info) != 0) {
    const std::error_code error = last_error();
    if (is_shortage_error(error)) return std::unexpected(error);
    return is_unreadable_error(error) ? FolderLook::Unreadable : FolderLook::Missing;
  }
  // A path that exists but is not a folder is reported as Missing.
  return S_ISDIR(info.st_mode) ? FolderLook::Folder : FolderLook::Missing;
}

std::optional<std::string> FolderListing::next_folder_name() {
  // Skips every entry that is not a directory; Directory overrides this with a version that avoids
  // an lstat where it can.
  while (auto entry = next()) {
    if (entry->kind == EntryKind::Directory) return std::move(entry->name);
  }
  return std::nullopt;
}

Folders& system_folders() {
  // A function-local static, so there is one instance, constructed on first use.
  static SystemFolders folders;
  return folders;
}

void Directory::Closer::operator()(void* dir) const { ::closedir(as_dir(dir)); }

std::expected<Directory, std::error_code> Directory::open(const std::filesystem::path& path) {
  auto dir = dir_from_fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(dir.error());
  return Directory(*dir);
}

std::expected<Directory, std::error_code> Directory::open_subfolder(std::string_view name) const {
  if (!plain_name(name)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  const std::string z(name);
  // O_NOFOLLOW makes a symlink named `name` fail to open instead of leading elsewhere.
  auto dir = dir_from_fd(::openat(::dirfd(as_dir(dir_.get())), z.c_str(),
                                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return std::unexpected(dir.error());
  return Directory(*dir);
}

std::expected<void, std::error_code> Directory::remove_file(std::string_view name) const {
  if (!plain_name(name)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  const std::string z(name);
  // Flags 0 removes only non-folders; a folder of that name is refused.
  if (::unlinkat(::dirfd(as_dir(dir_.get())), z.c_str(), 0) != 0) {
    return std::unexpected(last_error());
  }
  return {};
}

std::expected<std::unique_ptr<FolderListing>, std::error_code> Directory::open_child(
    std::string_view name) const {
  auto dir = open_subfolder(name);
  if (!dir) return std::unexpected(dir.error());
  return std::make_unique<Directory>(std::move(*dir));
}

std::expected<FolderIdentity, std::error_code> Directory::identity() const {
  struct stat info {};
  if (::fstat(::dirfd(as_dir(dir_.get())), &info) != 0) return std::unexpected(last_error());
  // Device and inode together tell two folders apart, even across mounts.
  return std::pair{static_cast<std::uint64_t>(info.st_dev),
                   static_cast<std::uint64_t>(info.st_ino)};
}

std::optional<std::string> Directory::next_folder_name() {
  DIR* dir = as_dir(dir_.get());
  while (const dirent* entry = read_entry(dir, error_)) {
    // d_type spares an lstat per entry; only DT_UNKNOWN falls back to examine. A symlink to a
    // folder reports DT_LNK and is skipped.
    if (entry->d_type == DT_DIR) return std::string(entry->d_name);
    if (entry->d_type != DT_UNKNOWN) continue;
    struct stat info {};
    if (examine(dir, entry->d_name, info, error_) && S_ISDIR(info.st_mode)) {
      return std::string(entry->d_name);
    }
  }
  return std::nullopt;
}

std::optional<DirEntry> Directory::next() {
  DIR* dir = as_dir(dir_.get());
  while (const dirent* entry = read_entry(dir, error_)) {
    const std::string_view name(entry->d_name);
    struct stat info {};
    // An entry that cannot be examined is skipped; a failure other than its being gone stays in
    // error_.
    if (!examine(dir, entry->d_name, info, error_)) continue;
    return DirEntry{
        .name = std::string(name),
        .kind = kind_of(info.st_mode),
        .size = static_cast<std::uint64_t>(info.st_size),
        .mtime_ms = unix_ms_from_time(info.st_mtim.tv_sec, info.st_mtim.tv_nsec),
        .device = static_cast<std::uint64_t>(info.st_dev),
        .inode = static_cast<std::uint64_t>(info.st_ino),
    };
  }
  return std::nullopt;
}

}  // namespace tavro::platform
