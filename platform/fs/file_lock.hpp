// An exclusive, advisory lock on one file: what keeps a second copy of the program off
// a data folder the first one uses.
//
// The lock belongs to the open file (flock), so it is refused to every other open of the
// same file, in another process or in this one, and the system lets go of it when the
// process ends, however it ends. It is not inherited by child processes (close-on-exec).
//
// Threads: a FileLock is one owner's; the functions may be called from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <system_error>

namespace tavro::platform {

class FileLock {
 public:
  // Why no lock was had: another holds it, or the file could not be opened or locked.
  struct Refusal {
    bool held_elsewhere = false;
    std::error_code error;  // when not held elsewhere
  };

  // Opens `file` (made with mode 0600 when missing; a link is not followed) and locks it
  // without waiting.
  [[nodiscard]] static std::expected<FileLock, Refusal> try_lock(const std::filesystem::path& file);

  // Whether another open of `file` holds its lock now; false when the file is missing
  // or cannot be read. A look only: the lock is not kept.
  [[nodiscard]] static bool held_elsewhere(const std::filesystem::path& file);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();  // lets go of the lock

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace tavro::platform
