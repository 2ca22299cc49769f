/*
 * Takes and tests advisory flock locks on one file. try_lock holds an exclusive lock for as long
 * as the returned FileLock lives, while held_elsewhere only tries a shared lock and drops it at
 * once by closing.
 */
#include "platform/fs/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tavro::platform {

std::expected<FileLock, FileLock::Refusal> FileLock::try_lock(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(Refusal{false, std::error_code(errno, std::system_category())});
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // errno is saved first, because close may overwrite it.
    const int code = errno;
    ::close(fd);
    // EWOULDBLOCK is the only case reported as held elsewhere, and the error is left empty then.
    if (code == EWOULDBLOCK) return std::unexpected(Refusal{true, {}});
    return std::unexpected(Refusal{false, std::error_code(code, std::system_category())});
  }
  return FileLock(fd);
}

bool FileLock::held_elsewhere(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  // A shared lock is refused only while someone holds the exclusive one.
  int result = 0;
  while ((result = ::flock(fd, LOCK_SH | LOCK_NB)) != 0 && errno == EINTR) {
  }
  const bool held = result != 0 && errno == EWOULDBLOCK;
  ::close(fd);  // lets go of the shared lock too
  return held;
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    // The old descriptor is closed first, so its lock is released before this object takes the
    // other's. The other is left at -1, so its destructor closes nothing.
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace tavro::platform
