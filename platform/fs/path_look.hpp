// Looking at the program's own files by path, links followed as the system follows
// them: what one stat finds there, and the whole of a small file. A look that fails is
// told from nothing being there, so a caller never takes a failing look for a missing
// file. The failure that matters most is a shortage of this process (is_shortage_error
// of platform/fs/file.hpp: EMFILE, ENFILE, ENOMEM), which says nothing of the path and
// is the caller's to pass on.
//
// Also the test seam of these looks: set_stat_call swaps the stat for a test's
// stand-in, which can fail the looks at the paths it chooses with the errors it
// chooses (this process short of memory, a drive failing, rights refused), none of
// which a test can make a real stat give.
//
// Threads: any. The stat is swapped only while no look runs: by a test, before what it
// tests starts and after it ends.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace tavro::platform {

enum class PathKind { File, Folder, Other };

// What one stat tells of a path.
struct PathStatus {
  PathKind kind = PathKind::Other;
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;  // last modification, milliseconds since 1970; 0 before
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// What `path` names; none when nothing does (ENOENT, ENOTDIR). Any other failing look
// is the error.
[[nodiscard]] std::expected<std::optional<PathStatus>, std::error_code> path_status(
    const std::filesystem::path& path);

// The bytes of the file at `path`, read whole; none when nothing is there (ENOENT,
// ENOTDIR). Any other failure of opening or reading it is the error (a folder in its
// place gives EISDIR). Meant for small files: marks, settings, lists.
[[nodiscard]] std::expected<std::optional<std::string>, std::error_code> read_whole_file(
    const std::filesystem::path& path);

// The stat path_status makes; nullptr puts back the system's.
using StatCall = int (*)(const char* path, struct stat* info);
void set_stat_call(StatCall call);

}  // namespace tavro::platform
