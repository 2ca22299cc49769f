// How much room a file or folder takes: the sizes of the regular files below it, counted
// without following any symbolic link (a link counts 0, whatever it points to, and a
// folder reached through one is never entered).
//
// Threads: any; nothing is shared. Never fails: what cannot be examined or listed
// counts 0.
#pragma once

#include <cstdint>
#include <filesystem>

namespace tavro::platform {

// The path itself is examined with lstat: a link gives 0, a file its size, a folder the
// sum over its entries (subfolders opened relative to their parent with O_NOFOLLOW).
[[nodiscard]] std::uint64_t folder_size(const std::filesystem::path& path);

}  // namespace tavro::platform
