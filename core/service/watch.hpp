// Folder watching: the watch status of the root folder and the running watcher that
// the Service holds.
#pragma once

#include <string>

namespace tavro {

// States: "active", "unavailable", "error", "stopped".
struct WatchStatus {
  std::string state = "stopped";
  std::string message;
};

// The running watcher of the root folder; dropping it stops watching.
class FolderWatcher;

}  // namespace tavro
