// What the scan job and indexing take from the machine: the clock of their pauses, the
// files, the folder listings and the mount table. The defaults are the real ones; tests
// hand in a sleeper that records the durations, a file system that fakes a locked file
// or a cloud placeholder, folders that fail to list, and a mount table of their own.
//
// Threads: the job's thread only; the seams must outlive the job.
#pragma once

#include <chrono>
#include <functional>

#include "core/index/root_mounts.hpp"
#include "platform/fs/directory.hpp"
#include "platform/fs/file.hpp"

namespace tavro {

// Sleeps the calling thread; tests record the durations instead.
using Sleeper = std::function<void(std::chrono::milliseconds)>;

struct JobSeams {
  Sleeper sleep;                          // empty: std::this_thread::sleep_for
  platform::FileSystem* files = nullptr;  // null: platform::system_file_system()
  platform::Folders* folders = nullptr;   // null: platform::system_folders()
  MountPoints mount_points = {};          // empty: platform::mount_points()
  // Whether the caller no longer wants the job (a watch worker whose watcher was
  // replaced): the job then ends at its next pause, or during it. Empty: never.
  std::function<bool()> abandoned = {};

  void pause(std::chrono::milliseconds duration) const;
  [[nodiscard]] bool is_abandoned() const { return abandoned && abandoned(); }
  // Pauses for `duration` in short steps, ending early once the job is abandoned;
  // false when it was.
  [[nodiscard]] bool pause_unless_abandoned(std::chrono::milliseconds duration) const;
  platform::FileSystem& file_system() const;
  platform::Folders& folder_listings() const;
};

}  // namespace tavro
