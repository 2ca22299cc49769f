// Reading one document file for indexing: opened without following a final symbolic
// link and without blocking, checked to be a regular file, its size and modification
// time taken from the open descriptor, its bytes read in pieces.
//
// This is also the test seam of indexing: FileSystem is the one way in, and a test may
// hand indexing its own FileSystem that reports a cloud placeholder or a locked file.
// Linux has neither: the system implementation never reports a cloud placeholder, and
// only maps EAGAIN/EWOULDBLOCK (a lease held by another program) and EBUSY to Locked.
// A read that fails for its drive or its connection (Unreachable) is told apart from one
// that fails for the file, so a test's FileSystem may fail reads that way too.
//
// Threads: a FileSystem may be used from any thread; an OpenFile belongs to one thread
// at a time and closes its descriptor when dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <system_error>

namespace tavro::platform {

struct FileMetadata {
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;  // last modification, milliseconds since 1970; 0 before
  // The content is not on the disk but with a cloud service, to be fetched on reading:
  // indexing leaves such a file queued. Always false from the system implementation.
  bool cloud_placeholder = false;
  bool operator==(const FileMetadata&) const = default;
};

// A time as stat gives it (seconds and nanoseconds since 1970) in whole milliseconds;
// 0 for any time before 1970. Counted from the seconds, not from a total in
// nanoseconds, which a 64-bit number holds only up to 2262; a time beyond what
// milliseconds can count gives the largest value.
std::int64_t unix_ms_from_time(std::int64_t seconds, std::int64_t nanoseconds);

struct FileError {
  // Unreachable: the device or the connection failed (a stick pulled without unmounting,
  // a failing disk, a network share that dropped); the file itself may be whole.
  // Shortage: this process lacked descriptors or memory (is_shortage_error); it says
  // nothing of the file.
  enum class Kind { NotFound, Locked, Unreachable, Shortage, Other };
  Kind kind = Kind::Other;
  std::error_code code;
  // The text of the code for the user ("filen eller mappen finns inte (felkod 2)").
  std::string text() const;
};

class OpenFile {
 public:
  virtual ~OpenFile() = default;
  // Size, modification time and placeholder flag of the open file, read afresh each call.
  [[nodiscard]] virtual std::expected<FileMetadata, FileError> metadata() = 0;
  // Reads up to buffer.size() bytes at `offset`; 0 at the end of the file.
  [[nodiscard]] virtual std::expected<std::size_t, FileError> read_at(std::span<std::byte> buffer,
                                                                      std::uint64_t offset) = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Opens `path` for reading. A missing file is NotFound; a symbolic link as the last
  // component (ELOOP), a folder or any other non-regular file is Other.
  [[nodiscard]] virtual std::expected<std::unique_ptr<OpenFile>, FileError> open_file(
      const std::filesystem::path& path) = 0;
};

// The real file system (open with O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, fstat,
// pread). Lives for the whole process.
FileSystem& system_file_system();

// Whether an errno value belongs to the device or the connection, not to the file: EIO,
// ENXIO, ENODEV, ENOMEDIUM, ESTALE, ETIMEDOUT, ENOTCONN, EHOSTDOWN.
bool is_device_error(int code);
// The same for an error of the system's categories (a listing's, say); another
// category's error never is.
bool is_device_error(const std::error_code& error);
// Whether an error means that this process ran short of its own resources (EMFILE,
// ENFILE, ENOMEM: descriptors or memory), which passes and says nothing of the file or
// folder it met. Another category's error never is.
bool is_shortage_error(int code);
bool is_shortage_error(const std::error_code& error);
// Whether an error of looking at, opening or listing a folder means that the folder is
// there but cannot be read now, rather than not there (ENOENT, ENOTDIR): permission
// denied, its drive or connection failing (is_device_error), or any other failure of
// the folder's own. A shortage of this process (is_shortage_error) says nothing of the
// folder and is not. Another category's error never is.
bool is_unreadable_error(const std::error_code& error);
// Whether an error of opening or reading a file means that the user may not read it
// (EACCES, EPERM): a right that may be given back, not a fault of the file.
bool is_refusal_error(int code);

// The FileError of an errno value, with the locked, missing, unreachable and shortage
// cases mapped.
FileError file_error_from_errno(int code);

}  // namespace tavro::platform
