// Folder watching: the watch status of the root folder and the running watcher that
// the Service holds. What starts, stops and reports watching is in
// core/watch/watching.hpp, a layer above indexing; the Service only keeps the slots.
#pragma once

#include <string>

namespace tavro {

// States: "active", "unavailable", "error", "stopped".
struct WatchStatus {
  std::string state = "stopped";
  std::string message;
};

// The running watcher of the root folder (core/watch/watching.hpp); dropping it stops
// watching.
class FolderWatcher;

}  // namespace tavro
