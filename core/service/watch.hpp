// Folder watching: the watch status of the root folder and the running watcher that
// the Service holds. What starts, stops and reports watching is in
// core/watch/watching.hpp, a layer above indexing; the Service only keeps the slots.
#pragma once

#include <cstdint>
#include <string>

namespace tavro {

// States: "active", "unavailable", "error", "stopped".
struct WatchStatus {
  std::string state = "stopped";
  std::string message;
  // Which watching the state belongs to: every stop counts it up, so a worker of a
  // watcher that was replaced, which still holds the number of its own start, has its
  // change refused under the same lock that would write it.
  std::uint64_t watching = 0;
};

// The running watcher of the root folder (core/watch/watching.hpp); dropping it stops
// watching.
class FolderWatcher;

}  // namespace tavro
