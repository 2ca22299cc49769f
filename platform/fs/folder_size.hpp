// How much room a file or folder takes: the sizes of the regular files below it, counted
// without following any symbolic link (a link counts 0, whatever it points to, and a
// folder reached through one is never entered).
//
// What cannot be examined or listed counts 0, with one exception: this process running
// short of its own descriptors or memory (is_shortage_error) on any look, opening or
// listing below the path fails the count. That says nothing of the files, and the sum
// without what it kept from view would read as their size.
//
// Threads: any; nothing is shared but `folders`, which must allow the caller's thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <system_error>

#include "platform/fs/directory.hpp"

namespace tavro::platform {

// The path itself is examined with lstat: a link gives 0, a file its size, a folder the
// sum over its entries (subfolders opened relative to their parent with O_NOFOLLOW),
// listed through `folders`. The error is only ever a shortage.
[[nodiscard]] std::expected<std::uint64_t, std::error_code> folder_size(
    const std::filesystem::path& path, Folders& folders = system_folders());

}  // namespace tavro::platform
