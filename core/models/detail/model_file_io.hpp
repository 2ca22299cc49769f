// The file operations of the model-file work, on descriptors: the part file opened
// without following a link, synced before it replaces the model file, the folder synced
// after the rename, a hard link or a copy for an import. Private to core/models.
//
// Threads: the caller's; nothing is shared.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/errors.hpp"
#include "platform/process/process.hpp"

namespace tavro::detail {

using platform::UniqueFd;

// The part file opened for writing, created 0644 when missing; a link in its place is
// refused (ELOOP), never followed.
[[nodiscard]] std::expected<UniqueFd, OsError> open_part_file(const std::filesystem::path& path);
// Cuts or extends `fd` to `size` and positions the writing there.
[[nodiscard]] std::expected<void, OsError> truncate_and_seek(int fd, std::uint64_t size);
// Writes every byte of `bytes`.
[[nodiscard]] std::expected<void, OsError> write_all(int fd, std::string_view bytes);
// fsync, then close (a failed close can be the first report of a failed write).
[[nodiscard]] std::expected<void, OsError> sync_and_close(UniqueFd fd);

// fsyncs a file already written, opened without following a link.
[[nodiscard]] std::expected<void, OsError> sync_file(const std::filesystem::path& path);
// The size of the part file at `path`: 0 when there is none; ELOOP when something other
// than a regular file (a link, a folder) stands in its place.
[[nodiscard]] std::expected<std::uint64_t, OsError> part_file_size(
    const std::filesystem::path& path);
// The size of a file (links followed).
[[nodiscard]] std::expected<std::uint64_t, OsError> file_size(const std::filesystem::path& path);
// Deletes one file; not an error if it did not exist.
[[nodiscard]] std::expected<void, OsError> remove_file(const std::filesystem::path& path);
// Renames `from` over `to` and syncs the folder of `to`, so the new name survives a
// crash. `from` must have been synced by the caller.
[[nodiscard]] std::expected<void, OsError> replace_file(const std::filesystem::path& from,
                                                        const std::filesystem::path& to);
// Syncs a folder's entries.
[[nodiscard]] std::expected<void, OsError> sync_folder(const std::filesystem::path& folder);
// Makes `link` a second name of `target` (a link as target is resolved first).
[[nodiscard]] std::expected<void, OsError> hard_link(const std::filesystem::path& target,
                                                     const std::filesystem::path& link);
// Copies `from` into `to` (created or truncated, never through a link) and syncs it.
[[nodiscard]] std::expected<void, OsError> copy_into(const std::filesystem::path& from,
                                                     const std::filesystem::path& to);
// Creates a folder with all missing ancestors.
[[nodiscard]] std::expected<void, OsError> create_folders(const std::filesystem::path& folder);

// Device and inode of a file (links followed); none when nothing is there (ENOENT,
// ENOTDIR). A look that fails otherwise, a shortage of this process included, is the
// error: whether two names are one file is not known then.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileId&) const = default;
};
[[nodiscard]] std::expected<std::optional<FileId>, OsError> file_id(
    const std::filesystem::path& path);

}  // namespace tavro::detail
