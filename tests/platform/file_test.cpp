// Reading one document file: regular files only, no final link followed, no hang on
// a FIFO, metadata from the descriptor, and the errno mapping indexing relies on.
#include "platform/fs/file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <ios>
#include <limits>
#include <system_error>

#include "tests/support/temp_dir.hpp"

namespace tavro::platform {
namespace {

using Kind = FileError::Kind;

// unix_ms_from_time joins seconds and nanoseconds into Unix milliseconds: nanoseconds are
// truncated (1,999,999 ns gives 1 ms), any time before 1970 gives 0, and a result too large for
// int64 saturates at its maximum instead of wrapping.
TEST(UnixMsFromTime, MillisecondsAndZeroBefore1970) {
  constexpr auto INT64_MAX_VALUE = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* name;
    std::int64_t seconds;
    std::int64_t nanoseconds;
    std::int64_t ms;
  } cases[] = {
      {"epoch", 0, 0, 0},
      {"truncates", 0, 1'999'999, 1},
      {"a date", 1'700'000'000, 123'456'789, 1'700'000'000'123},
      {"after 2262, past what nanoseconds can count", 10'413'792'000, 500'000'000,
       10'413'792'000'500},
      {"before 1970", -1, 999'999'999, 0},
      {"long before", -86'400, 0, 0},
      {"beyond what milliseconds can count", INT64_MAX_VALUE / 100, 0, INT64_MAX_VALUE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unix_ms_from_time(c.seconds, c.nanoseconds), c.ms);
  }
}

// Errors a lock or lease gives read as Locked, ENOENT and ENOTDIR as NotFound, device and network
// failures as Unreachable, and rights, link loops and a full disk as Other.
TEST(FileErrorFromErrno, LockedMissingUnreachableAndOther) {
  struct Case {
    int code;
    Kind kind;
  } cases[] = {{EAGAIN, Kind::Locked},         {EWOULDBLOCK, Kind::Locked},
               {EBUSY, Kind::Locked},          {ENOENT, Kind::NotFound},
               {ENOTDIR, Kind::NotFound},      {EACCES, Kind::Other},
               {ELOOP, Kind::Other},           {EIO, Kind::Unreachable},
               {ENXIO, Kind::Unreachable},     {ENODEV, Kind::Unreachable},
               {ENOMEDIUM, Kind::Unreachable}, {ESTALE, Kind::Unreachable},
               {ETIMEDOUT, Kind::Unreachable}, {ENOTCONN, Kind::Unreachable},
               {EHOSTDOWN, Kind::Unreachable}, {ENOSPC, Kind::Other}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(file_error_from_errno(c.code).kind, c.kind);
  }
  // The text is the Swedish system text followed by the numeric code in parentheses.
  EXPECT_EQ(file_error_from_errno(ENOENT).text(), "filen eller mappen finns inte (felkod 2)");
}

// A folder that is there but cannot be read, against one that is not there: only
// ENOENT and ENOTDIR say it is gone, and running out of descriptors or memory says
// nothing of the folder.
TEST(IsUnreadableError, EveryErrorButNotThereAndThisProcessOwnLimits) {
  // Each case gives an error and whether it should read as an unreadable place or as this process
  // running short.
  struct Case {
    std::error_code error;
    bool unreadable;
    bool shortage;  // this process's own: says nothing of the folder or file
  } cases[] = {
      {{EACCES, std::generic_category()}, true, false},
      {{EPERM, std::system_category()}, true, false},
      {{EIO, std::generic_category()}, true, false},
      {{ENOTCONN, std::generic_category()}, true, false},
      {{ELOOP, std::generic_category()}, true, false},
      {{ENOENT, std::generic_category()}, false, false},
      {{ENOTDIR, std::generic_category()}, false, false},
      {{EMFILE, std::generic_category()}, false, true},
      {{ENFILE, std::system_category()}, false, true},
      {{ENOMEM, std::generic_category()}, false, true},
      {{}, false, false},
      {{EIO, std::iostream_category()}, false, false},
      {{ENOMEM, std::iostream_category()}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.message());
    EXPECT_EQ(is_unreadable_error(c.error), c.unreadable);
    EXPECT_EQ(is_shortage_error(c.error), c.shortage);
    // The errno mapping is checked against the table only for set generic-category codes, so the
    // EPERM and ENFILE cases in the system category are skipped here.
    if (c.error.category() == std::generic_category() && c.error) {
      EXPECT_EQ(file_error_from_errno(c.error.value()).kind == FileError::Kind::Shortage,
                c.shortage);
    }
  }
}

TEST(SystemFileSystem, ReadsARegularFileWithItsMetadata) {
  testing::TempDir dir;
  std::ofstream(dir / "a.txt") << "hej världen";
  // UTIME_OMIT leaves the access time alone; the modification time of 1,600,000,000 s and
  // 250,000,000 ns should come back as 1,600,000,000,250 ms.
  const timespec times[2] = {{0, UTIME_OMIT}, {1'600'000'000, 250'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "a.txt").c_str(), times, 0), 0);

  auto file = system_file_system().open_file(dir / "a.txt");
  ASSERT_TRUE(file);
  const auto meta = (*file)->metadata();
  ASSERT_TRUE(meta);
  // 12 bytes: "hej världen" has 11 characters, but "ä" takes two bytes in UTF-8.
  EXPECT_EQ(*meta, (FileMetadata{12, 1'600'000'000'250, false}));

  std::byte buffer[64];
  // Reading at offset 4 skips "hej " and returns the rest of the file.
  const auto n = (*file)->read_at(buffer, 4);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer), *n), "världen");
  // Offset 12 is the file's end, so 0 bytes come back; value_or(99) turns an error into a mismatch
  // instead of a pass.
  EXPECT_EQ((*file)->read_at(buffer, 12).value_or(99), 0u);
}

TEST(SystemFileSystem, AModificationTimeAfter2262IsKept) {
  testing::TempDir dir;
  std::ofstream(dir / "framtid.txt") << "x";
  const timespec times[2] = {{0, UTIME_OMIT}, {10'413'792'000, 500'000'000}};  // year 2300
  if (::utimensat(AT_FDCWD, (dir / "framtid.txt").c_str(), times, 0) != 0) {
    GTEST_SKIP() << "this file system cannot store the year 2300";
  }
  auto file = system_file_system().open_file(dir / "framtid.txt");
  ASSERT_TRUE(file);
  EXPECT_EQ((*file)->metadata().value().mtime_ms, 10'413'792'000'500);
}

TEST(SystemFileSystem, RefusesWhatIsNotARegularFile) {
  testing::TempDir dir;
  std::ofstream(dir / "target.txt") << "x";
  std::filesystem::create_symlink(dir / "target.txt", dir / "link.txt");
  ASSERT_EQ(::mkfifo((dir / "pipe.txt").c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "folder.txt");

  struct Case {
    const char* name;
    Kind kind;
  } cases[] = {{"link.txt", Kind::Other},
               {"pipe.txt", Kind::Other},  // returns at once: no writer needed
               {"folder.txt", Kind::Other},
               {"missing.txt", Kind::NotFound}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each refusal must come back from open_file at once; the FIFO case would hang here if opening
    // waited for a writer.
    auto file = system_file_system().open_file(dir / c.name);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().kind, c.kind);
  }
}

// Linux's nearest thing to a file opened exclusively: another process holds a write
// lease. Opening without blocking then fails with EWOULDBLOCK, which reads as Locked.
TEST(SystemFileSystem, AFileUnderAnotherProcesssLeaseIsLocked) {
  testing::TempDir dir;
  const auto path = dir / "hyrd.txt";
  std::ofstream(path) << "x";
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The lease break is announced with SIGIO, which would end the child.
    ::signal(SIGIO, SIG_IGN);
    const int fd = ::open(path.c_str(), O_RDONLY);
    // The child reports 'y' only if it both opened the file and took the write lease.
    const char ok = (fd >= 0 && ::fcntl(fd, F_SETLEASE, F_WRLCK) == 0) ? 'y' : 'n';
    if (::write(ready[1], &ok, 1) != 1) ::_exit(1);
    char done;
    // The child then blocks on the release pipe, so the lease stays held while the parent tries to
    // open the file.
    if (::read(release[0], &done, 1) < 0) ::_exit(1);
    ::_exit(0);
  }
  char ok = 'n';
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  // The open is tried only while the lease is known to be held; otherwise the result is never
  // checked, since the test is skipped.
  auto file = ok == 'y' ? system_file_system().open_file(path)
                        : std::expected<std::unique_ptr<OpenFile>, FileError>();
  const char done = 'd';
  // The child is released before any assertion, so it exits and waitpid cannot hang even when the
  // test fails.
  EXPECT_EQ(::write(release[1], &done, 1), 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
  // The skip comes after the child is reaped and the pipes are closed, so nothing is left behind.
  if (ok != 'y') GTEST_SKIP() << "leases are not available on this file system";
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().kind, Kind::Locked);
}

}  // namespace
}  // namespace tavro::platform
