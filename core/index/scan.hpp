// The scan-and-index job: brings the documents of the root folder's source in step
// with the folder (new, changed, vanished and unsupported files, judged by size and
// modification time; a row once refused for its format or media type is queued again
// as changed when a reader for it exists now, by has_reader of
// core/index/reader_dispatch.hpp), then indexes what is queued
// (core/index/pipeline.hpp). The listing's writes go in pieces, each a short write of
// whole rows (core/store/pieces.hpp), the scan's time with the last; a root chosen
// while they are written ends the pass quietly, and the rescan that follows lists the
// new root. While files wait (locked, too young, changed while read)
// the job runs up to six passes, pausing 2, 5, 15, 30 and 60 s between them with
// `job_busy` released; a rescan asked for during a pass adds one pass right after it.
// A root, or a folder below it, whose drive is gone (core/index/root_mounts.hpp) or
// that cannot be read (its look or listing fails otherwise than for its not being
// there: its drive, the user's rights; platform::is_unreadable_error) counts as not
// there: its rows stay, "unavailable", and nothing in it is taken for deleted; the
// mount table is read again after the walk, before anything the walk did not find is
// removed, for a drive that went meanwhile. The folders that could not be read, the
// root included, are recorded with the rows marked for them (root_unreadable), those of
// which nothing is read left out, and so is a root whose path names no folder
// (root_missing); the Service's root-health bell is rung when those records change. The user's word wins over the drive: a document in a folder the rules
// do not read leaves at the first scan that reads the root, whether its folder is
// there, on a drive that is gone or one that cannot be read. A look, listing or open
// that this process lacked the descriptors or memory for, a mount table that cannot be
// read, or a thread or memory the job could not have (thrown) says nothing of the files:
// the pass ends with LibraryError::Shortage and writes nothing for it, the Service owes a
// pass (note_pass_outcome) that watching runs once the program can work again, and that
// pass reads everything. A file refused for its rights ("error") is opened by the scan and
// queued again once it opens.
// Orphans go at the end of a pass's index run unless a file waits for a later pass of
// the job (it may be a moved file that takes an orphan's vectors), and at the end of the
// last pass whatever waits; a file left queued for its drive holds none back. A pass that
// cannot read the root deletes no orphan.
//
// Threads: the job runs wholly on its caller's thread (the rescan worker or the watch
// worker), each pass with its own Store; events go out through the EventSink, which
// any thread may call. walk_folder is a pure function of the disk and its arguments.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/events.hpp"
#include "core/index/folder_rules.hpp"
#include "core/index/job_seams.hpp"
#include "core/index/pipeline.hpp"
#include "core/service/service.hpp"
#include "platform/fs/directory.hpp"

namespace tavro {

// One file listed by the walk.
struct FoundFile {
  std::string rel_path;         // relative to the root, '/'-separated
  std::string_view media_type;  // from the media-type table, static storage
  std::uint64_t size = 0;
  std::int64_t mtime = 0;  // milliseconds since 1970; 0 before 1970
  bool supported = false;
  bool operator==(const FoundFile&) const = default;
};

// The pauses between passes; six passes at most.
inline constexpr std::array<std::chrono::seconds, 5> PASS_PAUSES{
    std::chrono::seconds(2), std::chrono::seconds(5), std::chrono::seconds(15),
    std::chrono::seconds(30), std::chrono::seconds(60)};

inline constexpr std::string_view STARTING_EMBEDDINGS_TEXT = "Startar embeddingmodellen…";
// What callers waiting on a job's passes hear when that job ended by an exception.
inline constexpr std::string_view SCAN_STOPPED_TEXT = "skanningen avbröts oväntat";

// What a walk saw.
struct WalkListing {
  std::vector<FoundFile> files;
  // Folders (relative paths, "" for the root) that could not be listed whole for a
  // reason that is neither theirs (unreachable) nor this process's shortage (another
  // category's error). Their files may be missing from `files` without being gone, so
  // no row at or below them counts as vanished.
  std::vector<std::string> incomplete;
  // Folders below the one walked that could not be read: their opening or listing
  // failed otherwise than for their not being there (platform::is_unreadable_error: a
  // failing drive or connection, permission denied). Away, as a drive that is gone.
  // Nothing at or below them is in `files`, even what was listed before the failure;
  // their rows stay, "unavailable".
  std::vector<std::string> unreachable;
};

// Lists the folder `rel` under `root` (the root itself for "") and every folder below
// it: the files that the rules include and the media-type table knows. Symbolic links,
// FIFOs, sockets and devices are not listed; a name that is not UTF-8 is skipped (file
// or folder); a folder met a second time (same device and inode, as through a bind
// mount) is not walked again. Failing to open `rel` itself, or to list it whole when it
// cannot be read, is an error, and so is this process running short of descriptors or
// memory anywhere in the walk (platform::is_shortage_error), which then says nothing; a
// subfolder that vanished or became a link meanwhile is passed over, one that cannot be
// read is reported in `unreachable`.
[[nodiscard]] std::expected<WalkListing, std::error_code> walk_folder(
    const std::filesystem::path& root, std::string_view rel, std::span<const FolderRule> rules,
    std::span<const std::string> exclusions,
    platform::Folders& folders = platform::system_folders());

// The whole job. When another job holds `job_busy` at the start of a pass, the request
// is kept (core/service/scan_requests.hpp): that job runs one more pass when its pass
// ends, and this call waits for it and ends with the outcome of the job that ran it
// (after a short poll, it runs the pass itself once the flag is free and nothing
// covered it, as after clearing the index). NoRoot without a root folder; otherwise the
// first failure of the store or of the embedding server. The walk lists folders and the
// mount table is read through `seams` (tests fail some listings and keep a table of
// their own). A job that `seams` reports abandoned ends with success at its next pause,
// and with `Busy` while it waits on another job's pass (within a tenth of a second).
[[nodiscard]] ServiceResult<void> scan_and_index(Service& service, const EventSink& sink,
                                                 const JobSeams& seams = {});

}  // namespace tavro
