// Drives under the root folder. A drive that is unplugged or unmounted leaves its mount
// point behind as an empty folder, which a scan would take for a folder whose files
// were all deleted, and the next mount would have everything read and embedded again.
// So each scan that reads the root remembers which folders at or below it are mount
// points, and a folder remembered so that is still there but is a mount point no more
// counts as not there: the root itself as a root that cannot be read, a folder below it
// as a missing folder. Its documents stay, "unavailable", until the drive is back. So
// does a root that is there but cannot be read: its drive fails when it is looked at or
// listed (a stick pulled without unmounting), or the user may not read it. Only finding
// nothing there (ENOENT, ENOTDIR) is a root gone (platform::is_unreadable_error).
//
// The record lives in the settings table (key `root_mounts`, a JSON array of relative
// paths, "" for the root), so that it outlasts the program: a drive unplugged while
// the program was closed must not empty the library at the next start either. Choosing
// a root forgets it; a remembered folder that no longer exists at all is forgotten by
// the next scan that reads the root (it was removed, not unmounted), unless it lies in
// a folder whose drive is gone.
//
// Two more records say that the root is away, for whatever reason, written by the scan
// with the first piece of the rows it marks: `root_unreadable` (the same form) keeps the
// folders that last could not be read (looked at or listed: any failure but their not
// being there), and `root_missing` ("1") that the root's path named no folder (moved
// away, its parent renamed, deleted) or only the empty folder its drive left. Together
// they are the one word on whether the root can be read: a look at the root reads only
// its first entries, and a drive may fail further in, or answer one look and fail the
// next. So a root once found away stays away, for the state snapshot, the status and
// watching alike, until a scan lists it whole again and marks its documents available,
// the records going with the last piece. A look that finds the root away while the
// records do not say so (RootPresence::away_unrecorded) rings watching, whose scan writes
// them. A look this process could not make (short of descriptors or memory, or the mount
// table unreadable) says nothing of the root (RootPresence::shortage): each caller keeps
// what it knew, or fails.
//
// Threads: any; each function works on the caller's Store, on the caller's thread.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/store/store.hpp"
#include "platform/fs/directory.hpp"

namespace tavro {

// The mount points of the machine, absolute, or why the table could not be read; empty:
// platform::mount_points(). Tests hand in their own table.
using MountPoints =
    std::function<std::expected<std::vector<std::filesystem::path>, std::error_code>()>;

inline constexpr std::string_view ROOT_MOUNTS_KEY = "root_mounts";
inline constexpr std::string_view ROOT_UNREADABLE_KEY = "root_unreadable";
inline constexpr std::string_view ROOT_MISSING_KEY = "root_missing";

// What the root looks like now, against the records.
struct RootPresence {
  // The root is an existing folder that answers a look and a listing (its first entries
  // read without an error but its not being there, platform::is_unreadable_error), and
  // not a mount point whose drive is gone; and, but for look_at_root, the record does
  // not say it could not be read.
  bool available = false;
  // This look at the root (its stat, or its first entries) failed: it is there but
  // cannot be read, for its drive, its rights or any other reason.
  bool read_failed = false;
  // This look found the root as `available` says, before the records were heeded
  // (find_root_presence makes a root they say is away not available).
  bool looked_available = false;
  // The look could not be made: this process lacked the descriptors or memory for it
  // (platform::is_shortage_error), or the mount table could not be read. It says
  // nothing of the root, and nothing else here holds but the records as read; a caller
  // keeps what it knew, or fails for it.
  std::error_code shortage;
  // Folders below the root ('/'-separated) whose drive is gone; the documents in them
  // are not gone. Empty when the root is not available.
  std::vector<std::string> unmounted;
  // The record to keep after a scan that read the root: the mount points at or below
  // it now, the unmounted folders and the remembered ones inside those. Sorted.
  std::vector<std::string> to_remember;
  // The record as it was read. Sorted.
  std::vector<std::string> remembered;
  // The record of folders ("" the root) that last could not be read, as it was read.
  // Sorted.
  std::vector<std::string> unreadable;
  // The record that the root's path named no folder, as it was read.
  bool missing_recorded = false;

  // Whether the record says the root could not be read.
  [[nodiscard]] bool root_unreadable() const;
  // Whether the records say the root is away, for any reason.
  [[nodiscard]] bool recorded_away() const { return root_unreadable() || missing_recorded; }
  // A look that found the root away before any scan recorded it: the documents still
  // show available, and a scan should mark them.
  [[nodiscard]] bool away_unrecorded() const {
    return !shortage && !looked_available && !recorded_away();
  }
};

// Reads the records and the mount table. The mount points are compared with the root's
// canonical path, so a root reached through a link is recognised. A root recorded
// unreadable is not available, whatever its first entries say now. The root and the
// folders below it are looked at through `folders` (null: platform::system_folders()).
[[nodiscard]] LibraryResult<RootPresence> find_root_presence(Store& store,
                                                             const std::filesystem::path& root,
                                                             const MountPoints& mounts = {},
                                                             platform::Folders* folders = nullptr);

// As find_root_presence, but the record of failed listings is only read, not applied:
// the look of a scan, whose walk is what lists the root whole again.
[[nodiscard]] LibraryResult<RootPresence> look_at_root(Store& store,
                                                       const std::filesystem::path& root,
                                                       const MountPoints& mounts = {},
                                                       platform::Folders* folders = nullptr);

// Looks at the mount table again, for a scan whose walk began with `first` (available):
// a drive gone since then, whether remembered or only seen mounted by the first look,
// counts as gone. `remembered` stays the record as read, so that remember_root_mounts
// stores what changed.
[[nodiscard]] RootPresence look_again(const std::filesystem::path& root, const RootPresence& first,
                                      const MountPoints& mounts = {},
                                      platform::Folders* folders = nullptr);

// After a scan that read the root: stores `to_remember`, when it differs from what was
// remembered (an empty record removes the key).
[[nodiscard]] LibraryResult<void> remember_root_mounts(Store& store, const RootPresence& presence);

// Stores `folders` ('/'-separated, "" the root) as the record of unreadable folders, and
// `root_missing` as the record that the root's path named no folder, each when it differs
// from what `presence` read (an empty record removes its key); true when either did
// differ. The scan writes them in a piece of the rows it marks: the first when the root
// is away, the last when it is listed whole.
[[nodiscard]] LibraryResult<bool> remember_root_away(Store& store, const RootPresence& presence,
                                                     std::vector<std::string> folders,
                                                     bool root_missing);

// Forgets the records; for a new root.
[[nodiscard]] LibraryResult<void> forget_root_mounts(Store& store);

// For a file found missing or refused while indexing: whether its drive is away, or its
// folder cannot be read, not the file gone or broken. It knows the remembered mount
// points and those mounted when it was loaded, and the folders recorded unreadable then,
// and reads the mount table again at every question, so a drive that went after the
// scan (while the queue was being read) is seen too.
class DriveCheck {
 public:
  [[nodiscard]] static LibraryResult<DriveCheck> load(Store& store,
                                                      const std::filesystem::path& root,
                                                      MountPoints mounts = {},
                                                      platform::Folders* folders = nullptr);

  // Why a file cannot be reached, if for its place: the root itself cannot be read now
  // (not a folder, its drive gone, a look or listing of it failing), or a folder holding
  // the file, the root included, has lost its drive or was recorded unreadable by the
  // last scan.
  enum class Away { no, folder, root };

  // Whether `rel_path` cannot be reached now for its place (Away). The error when this
  // process lacked the resources to look (platform::is_shortage_error) or the mount table
  // could not be read.
  [[nodiscard]] std::expected<Away, std::error_code> is_away(std::string_view rel_path) const;

 private:
  DriveCheck(std::filesystem::path root, std::vector<std::string> known,
             std::vector<std::string> unreadable, MountPoints mounts, platform::Folders& folders)
      : root_(std::move(root)),
        known_(std::move(known)),
        unreadable_(std::move(unreadable)),
        mounts_(std::move(mounts)),
        folders_(&folders) {}

  std::filesystem::path root_;
  std::vector<std::string> known_;       // the folders taken for mount points, sorted
  std::vector<std::string> unreadable_;  // the record of folders that could not be read
  MountPoints mounts_;
  platform::Folders* folders_;  // the looks at the root and below it
};

}  // namespace tavro
