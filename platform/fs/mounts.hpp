// The process's mount table (/proc/self/mountinfo): which folders are mount points, and
// whether a folder lies on a network or cloud file system. Only the table is read, never
// the folders themselves, so a share that stopped answering cannot hang the caller. A
// table that cannot be read (this process short of descriptors or memory, most often)
// is an error, never an empty table: no drive is gone, and no folder local, for it.
//
// Threads: any. Pure functions over their arguments, except mount_points and
// is_on_network_mount, which read the mount table.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tavro::platform {

// The mount points in the text of a mountinfo file, unescaped, in table order; a folder
// mounted on twice is listed twice. Lines that do not parse are passed over.
std::vector<std::filesystem::path> mount_points_in(std::string_view mountinfo);

// The mount points of this process's mount namespace, or why the table could not be read.
[[nodiscard]] std::expected<std::vector<std::filesystem::path>, std::error_code> mount_points();

// The file-system type of the mount that holds `path` in the text of a mountinfo file:
// the mount point that is the longest leading part of `path` (by whole path components,
// compared lexically), the later line winning a tie, as a later mount hides an earlier
// one. None when no line covers `path` or `path` is not absolute.
std::optional<std::string> file_system_type_in(std::string_view mountinfo,
                                               const std::filesystem::path& path);

// True for nfs, nfs4, cifs, smb3, 9p, ceph, afs, glusterfs, davfs and every "fuse.*"
// type (user-space file systems such as sshfs or cloud drives); "fuseblk" (a local disk
// through FUSE) and every other type are local.
bool is_network_file_system_type(std::string_view type);

// Whether `path` lies on a network or cloud mount according to /proc/self/mountinfo, or
// why the table could not be read.
[[nodiscard]] std::expected<bool, std::error_code> is_on_network_mount(
    const std::filesystem::path& path);

}  // namespace tavro::platform
