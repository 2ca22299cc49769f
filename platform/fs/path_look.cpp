/*
 * Answers the two looks of path_look.hpp with plain POSIX calls. path_status goes through a stat
 * pointer that tests can swap, and read_whole_file opens the file and reads it to its end. Both
 * sort errno the same way: ENOENT and ENOTDIR give an empty optional, and any other errno is
 * returned as a system_category error.
 */
#include "platform/fs/path_look.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/fs/file.hpp"

namespace tavro::platform {
namespace {

int system_stat(const char* path, struct stat* info) { return ::stat(path, info); }

// Atomic so that loading the pointer in a look and storing it in set_stat_call never tear; it
// starts as the system's stat.
std::atomic<StatCall> stat_call{system_stat};

std::error_code last_error() { return {errno, std::system_category()}; }

bool names_nothing(int code) { return code == ENOENT || code == ENOTDIR; }

}  // namespace

std::expected<std::optional<PathStatus>, std::error_code> path_status(
    const std::filesystem::path& path) {
  struct stat info {};
  // errno is read by names_nothing and last_error with no call in between, so both see the failing
  // stat's code.
  if (stat_call.load()(path.c_str(), &info) != 0) {
    if (names_nothing(errno)) return std::nullopt;
    return std::unexpected(last_error());
  }
  PathStatus status;
  // stat follows links, so a link to a folder is Folder; sockets, devices and pipes are Other.
  status.kind = S_ISREG(info.st_mode)   ? PathKind::File
                : S_ISDIR(info.st_mode) ? PathKind::Folder
                                        : PathKind::Other;
  status.size = static_cast<std::uint64_t>(info.st_size);
  status.mtime_ms = unix_ms_from_time(info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
  status.device = info.st_dev;
  status.inode = info.st_ino;
  return status;
}

std::expected<std::optional<std::string>, std::error_code> read_whole_file(
    const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (names_nothing(errno)) return std::nullopt;
    return std::unexpected(last_error());
  }
  std::string text;
  char buffer[8192];
  std::error_code failed;
  // Reads until read returns 0 (end of file). EINTR is retried so a signal does not fail the read,
  // and any other error stops it. The descriptor is closed on both paths before the result is
  // returned.
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      failed = last_error();
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (failed) return std::unexpected(failed);
  return text;
}

// nullptr puts back system_stat, so stat_call is never null when a look calls through it.
void set_stat_call(StatCall call) { stat_call.store(call != nullptr ? call : system_stat); }

}  // namespace tavro::platform
