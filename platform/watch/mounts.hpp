// Whether a folder lies on a network or cloud file system, judged from the process's
// mount table (/proc/self/mountinfo) alone: the folder itself is never touched, so a
// share that stopped answering cannot hang the caller.
//
// Threads: any. Pure functions over their arguments, except network_file_system_type,
// which reads the mount table.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavro::platform::watch {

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

// Whether `path` lies on a network or cloud mount according to /proc/self/mountinfo; an
// unreadable table counts as local.
bool is_on_network_mount(const std::filesystem::path& path);

}  // namespace tavro::platform::watch
