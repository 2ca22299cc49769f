/*
 * Reads document files through the FileSystem and OpenFile seam, and sorts errno values into the
 * kinds and classes the indexer acts on. SystemFileSystem::open_file opens and checks a path, then
 * hands back a SystemFile that owns the descriptor. metadata and read_at work only on that
 * descriptor, so renaming or swapping the path afterwards does not change what is read. The free
 * functions classify codes: file_error_from_errno builds a FileError from an errno value, and the
 * is_*_error predicates accept only codes of the generic and system categories.
 */
#include "platform/fs/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "platform/errors/error_text.hpp"

namespace tavro::platform {
namespace {

class SystemFile final : public OpenFile {
 public:
  explicit SystemFile(int fd) : fd_(fd) {}
  // Copying is deleted so that exactly one object closes the descriptor.
  SystemFile(const SystemFile&) = delete;
  SystemFile& operator=(const SystemFile&) = delete;
  ~SystemFile() override { ::close(fd_); }

  std::expected<FileMetadata, FileError> metadata() override {
    struct stat info {};
    if (::fstat(fd_, &info) != 0) return std::unexpected(file_error_from_errno(errno));
    return FileMetadata{.size = static_cast<std::uint64_t>(info.st_size),
                        .mtime_ms = unix_ms_from_time(info.st_mtim.tv_sec, info.st_mtim.tv_nsec),
                        .cloud_placeholder = false};
  }

  std::expected<std::size_t, FileError> read_at(std::span<std::byte> buffer,
                                                std::uint64_t offset) override {
    for (;;) {
      // pread takes the offset on each call and leaves the descriptor's file position alone, so no
      // seek state is carried from one read to the next.
      const ssize_t n = ::pread(fd_, buffer.data(), buffer.size(), static_cast<off_t>(offset));
      if (n >= 0) return static_cast<std::size_t>(n);
      // An interrupted read is retried; any other failure goes out through file_error_from_errno.
      if (errno != EINTR) return std::unexpected(file_error_from_errno(errno));
    }
  }

 private:
  int fd_;
};

class SystemFileSystem final : public FileSystem {
 public:
  std::expected<std::unique_ptr<OpenFile>, FileError> open_file(
      const std::filesystem::path& path) override {
    // O_NONBLOCK: a FIFO put in a file's place must not hang the indexer, and a file
    // under another program's lease answers EWOULDBLOCK instead of waiting.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::unexpected(file_error_from_errno(errno));
    // The descriptor is wrapped before the fstat, so every early return below closes it through
    // the SystemFile destructor.
    auto file = std::make_unique<SystemFile>(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::unexpected(file_error_from_errno(errno));
    // A folder and any other non-regular file (a FIFO, a device) both end up as Kind::Other,
    // because file_error_from_errno names neither EISDIR nor EINVAL.
    if (S_ISDIR(info.st_mode)) return std::unexpected(file_error_from_errno(EISDIR));
    if (!S_ISREG(info.st_mode)) return std::unexpected(file_error_from_errno(EINVAL));
    return file;
  }
};

}  // namespace

std::int64_t unix_ms_from_time(std::int64_t seconds, std::int64_t nanoseconds) {
  if (seconds < 0) return 0;
  std::int64_t ms = 0;
  // Example: 1 second and 500'000'000 nanoseconds give 1000 plus 500, that is 1500. The
  // nanoseconds are cut to whole milliseconds, not rounded.
  if (__builtin_mul_overflow(seconds, 1000, &ms) ||
      __builtin_add_overflow(ms, nanoseconds / 1'000'000, &ms)) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return ms;
}

std::string FileError::text() const {
  // The code's number follows its text, so two codes that share a text still read differently.
  return error_text(code) + " (felkod " + std::to_string(code.value()) + ")";
}

bool is_device_error(int code) {
  switch (code) {
    case EIO:
    case ENXIO:
    case ENODEV:
    case ENOMEDIUM:
    case ESTALE:
    case ETIMEDOUT:
    case ENOTCONN:
    case EHOSTDOWN: return true;
    default: return false;
  }
}

bool is_device_error(const std::error_code& error) {
  return (error.category() == std::generic_category() ||
          error.category() == std::system_category()) &&
         is_device_error(error.value());
}

bool is_shortage_error(int code) { return code == EMFILE || code == ENFILE || code == ENOMEM; }

bool is_shortage_error(const std::error_code& error) {
  return (error.category() == std::generic_category() ||
          error.category() == std::system_category()) &&
         is_shortage_error(error.value());
}

bool is_unreadable_error(const std::error_code& error) {
  if (error.category() != std::generic_category() && error.category() != std::system_category()) {
    return false;
  }
  if (is_shortage_error(error.value())) return false;
  switch (error.value()) {
    // No error at all, like a missing path, does not mean a folder that is there but unreadable.
    case 0:
    case ENOENT:
    case ENOTDIR: return false;
    default: return true;
  }
}

bool is_refusal_error(int code) { return code == EACCES || code == EPERM; }

FileError file_error_from_errno(int code) {
  // The kind starts as Other, and each check below overrides it when the code falls in its set.
  // The code is kept in the generic category, which the is_*_error predicates accept.
  FileError error{FileError::Kind::Other, {code, std::generic_category()}};
  if (code == ENOENT || code == ENOTDIR) error.kind = FileError::Kind::NotFound;
  if (code == EAGAIN || code == EWOULDBLOCK || code == EBUSY) error.kind = FileError::Kind::Locked;
  if (is_device_error(code)) error.kind = FileError::Kind::Unreachable;
  if (is_shortage_error(code)) error.kind = FileError::Kind::Shortage;
  return error;
}

FileSystem& system_file_system() {
  static SystemFileSystem instance;
  return instance;
}

}  // namespace tavro::platform
