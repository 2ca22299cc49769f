/*
 * Wraps the POSIX calls of the model-file work so each failure comes back as an OsError, taken
 * from errno or from a code, rather than as an exception. A download writes through
 * open_part_file, truncate_and_seek and write_all and publishes with sync_file and replace_file.
 * An import uses hard_link or copy_into. No state is shared between calls.
 */
#include "core/models/detail/model_file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "platform/fs/path_look.hpp"

namespace tavro::detail {
namespace {

namespace fs = std::filesystem;

// One MiB is the buffer of the fallback copy loop, and the kernel copy asks for 64 of these (64
// MiB) per call.
constexpr std::size_t COPY_PIECE = 1 << 20;

std::unexpected<OsError> os_error() { return std::unexpected(OsError::from_errno()); }

}  // namespace

std::expected<UniqueFd, OsError> open_part_file(const fs::path& path) {
  // There is no O_TRUNC, so bytes from an earlier attempt stay for resuming and truncate_and_seek
  // then sets length and position. O_NOFOLLOW makes open fail with ELOOP on a symbolic link.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return os_error();
  return fd;
}

std::expected<void, OsError> truncate_and_seek(int fd, std::uint64_t size) {
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) return os_error();
  if (::lseek(fd, static_cast<off_t>(size), SEEK_SET) < 0) return os_error();
  return {};
}

std::expected<void, OsError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error();
    }
    // A short write leaves the rest in `bytes` for the next round.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, OsError> sync_and_close(UniqueFd fd) {
  if (::fsync(fd.get()) != 0) return os_error();
  // release hands the descriptor over, so it is closed here exactly once and a close error can be
  // returned.
  if (::close(fd.release()) != 0) return os_error();
  return {};
}

std::expected<void, OsError> sync_file(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return os_error();
  if (::fsync(fd.get()) != 0) return os_error();
  return {};
}

std::expected<std::uint64_t, OsError> part_file_size(const fs::path& path) {
  struct stat info {};
  // lstat, not stat, so a symbolic link standing in place of the part file is seen rather than
  // followed.
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return 0;
    return os_error();
  }
  if (!S_ISREG(info.st_mode)) return std::unexpected(OsError::from_code(ELOOP));
  return static_cast<std::uint64_t>(info.st_size);
}

std::expected<std::uint64_t, OsError> file_size(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return os_error();
  return static_cast<std::uint64_t>(info.st_size);
}

std::expected<void, OsError> remove_file(const fs::path& path) {
  // ENOENT counts as success, so removing a missing file is not an error.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return os_error();
  return {};
}

std::expected<void, OsError> sync_folder(const fs::path& folder) {
  // A bare file name has an empty parent_path, and then the current folder, where that name lives,
  // is synced.
  UniqueFd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return os_error();
  if (::fsync(fd.get()) != 0) return os_error();
  return {};
}

std::expected<void, OsError> replace_file(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return os_error();
  return sync_folder(to.parent_path());
}

std::expected<void, OsError> hard_link(const fs::path& target, const fs::path& link) {
  // AT_SYMLINK_FOLLOW makes linkat link the file a symbolic link points to, not the link.
  if (::linkat(AT_FDCWD, target.c_str(), AT_FDCWD, link.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    return os_error();
  }
  return sync_folder(link.parent_path());
}

std::expected<void, OsError> copy_into(const fs::path& from, const fs::path& to) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return os_error();
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!out) return os_error();
  // copy_file_range lets the kernel (or the file system) move the bytes; where it is not
  // offered between these two files, a plain loop does the same.
  bool kernel_copy = true;
  for (;;) {
    if (kernel_copy) {
      const ssize_t n =
          ::copy_file_range(in.get(), nullptr, out.get(), nullptr, COPY_PIECE * 64, 0);
      if (n > 0) continue;
      if (n == 0) break;
      if (errno == EINTR) continue;
      // These errno values mean the kernel copy is not offered for this pair, and any other
      // failure ends the copy. With null offsets copy_file_range advances both file offsets, so
      // the read loop below resumes where the kernel copy stopped.
      if (errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL) {
        return os_error();
      }
      kernel_copy = false;
    }
    std::vector<char> buffer(COPY_PIECE);
    for (;;) {
      const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        return os_error();
      }
      if (auto written =
              write_all(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n)));
          !written) {
        return written;
      }
    }
    break;
  }
  return sync_and_close(std::move(out));
}

std::expected<void, OsError> create_folders(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  // With the error_code overload an existing folder is neither an error nor a throw.
  if (error) return std::unexpected(OsError::from_code(error.value()));
  return {};
}

std::expected<std::optional<FileId>, OsError> file_id(const fs::path& path) {
  const auto status = platform::path_status(path);
  if (!status) return std::unexpected(OsError::from_code(status.error().value()));
  if (!*status) return std::nullopt;
  return FileId{static_cast<dev_t>((*status)->device), static_cast<ino_t>((*status)->inode)};
}

}  // namespace tavro::detail
