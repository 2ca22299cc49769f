// Folder watching: keeps the library in step with the root folder between the user's own
// rescans. restart_watch reads the root and its rules, starts a debounced watcher
// (platform/watch) whose handler signals the watch worker (watch_worker.hpp) when a
// change matters (watch_filter.hpp), and reports the watch state to the page; stop_watch
// ends it. The state lives in the Service's `watch_status`, the running watcher in its
// `watcher` slot; each slot's lock is held only for the swap or the store, never both.
//
// A watcher replaced by a restart is dropped, which stops and joins its thread, before
// the new one is started, so two watchers never run. Its worker, which holds the Service
// only weakly, finishes a scan under way and ends when it next finds the channel closed
// and empty; `job_busy` keeps its scan apart from the new worker's.
//
// Threads: restart_watch and stop_watch on the main thread or the update task, and a
// failed start tried again on a thread of its own, all under the Service's
// `watch_starts`; the handler and the filter on the watcher's thread; set_watch_state
// from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/events.hpp"
#include "core/index/root_mounts.hpp"
#include "core/service/service.hpp"
#include "core/watch/watch_channel.hpp"
#include "core/watch/watch_filter.hpp"
#include "core/watch/watch_worker.hpp"
#include "platform/watch/watcher.hpp"

namespace tavro {

inline constexpr std::string_view WATCH_ACTIVE = "active";
inline constexpr std::string_view WATCH_STOPPED = "stopped";
inline constexpr std::string_view WATCH_UNAVAILABLE = "unavailable";
inline constexpr std::string_view WATCH_ERROR = "error";

inline constexpr std::string_view NETWORK_NOTE_TEXT =
    "nätverks- eller molnmapp: kompletteras med omskanning varannan minut";
inline constexpr std::string_view NO_ROOT_TEXT = "ingen rotmapp är vald";
inline constexpr std::string_view ROOT_UNREADABLE_TEXT = "rotmappen kan inte läsas";

// The running watcher of the root folder: dropping it stops watching, joins the
// watcher's thread and drops its handler, which closes the worker's channel.
class FolderWatcher {
 public:
  explicit FolderWatcher(std::unique_ptr<platform::watch::Watcher> watcher)
      : watcher_(std::move(watcher)) {}
  [[nodiscard]] std::size_t watch_count() const { return watcher_->watch_count(); }
  // Folders whose listing failed, listed again until they read, their return a signal
  // (platform::watch::Watcher::await_listings). Any thread.
  void await_listings(std::vector<std::filesystem::path> folders) const {
    watcher_->await_listings(std::move(folders));
  }

 private:
  std::unique_ptr<platform::watch::Watcher> watcher_;
};

// What the watcher hands its batches to: the channel's sender, the root and the filter.
struct WatchHandler {
  SignalSender sender;
  std::filesystem::path root;
  WatchFilter filter;
};

// One batch: errors send one signal; changed paths send one signal when some path under
// the root (made relative, lossy UTF-8, "\" as "/") passes the filter; else a change of
// the root itself (its rights, owner or times) asks the worker to look at the root
// (SignalSender::ring), and anything else does nothing. A send the worker no longer
// hears is ignored.
void on_watch_events(const WatchHandler& handler, const platform::watch::Batch& batch);

// Whether the folder is on a network share or in a synchronised cloud folder, by its
// name: lower-cased, it begins with "\\", or some part (split at "\" and "/") begins
// with "onedrive" or "google drive", equals "googledrive" or "dropbox", or contains
// "icloud".
bool is_network_or_cloud_path(const std::filesystem::path& folder);

// Whether `root` is watched as a network or cloud folder: by its name, or by the file
// system it lies on (`on_network_mount`; empty: platform::is_on_network_mount); the
// error when the name does not tell and the mount table cannot be read.
[[nodiscard]] std::expected<bool, std::error_code> is_watched_as_network(
    const std::filesystem::path& root, const NetworkMountTest& on_network_mount);

// Starts the debounced watcher on `root` with a handler built from `filter` and
// `sender`; the watcher's error text on failure.
[[nodiscard]] std::expected<std::shared_ptr<FolderWatcher>, std::string> start_watcher(
    const std::filesystem::path& root, WatchFilter filter, SignalSender sender,
    const platform::watch::WatchOptions& options = {});

// The folders the watcher is to list again until they read: those the record names as
// unreadable, as absolute paths, and the root when this look failed to read it.
[[nodiscard]] std::vector<std::filesystem::path> unreadable_folders(
    const std::filesystem::path& root, const RootPresence& presence);

// Stores `state` and `message` in the Service, then emits the `watch` event.
void set_watch_state(Service& service, const EventSink& sink, std::string_view state,
                     std::string_view message);

// As set_watch_state, for the worker of the watching started as `watching` (the
// WatchStatus count its start read): the test and the write are one step under the
// status's lock, and the event goes out under it too, so no restart can come between
// them and no older event can reach the page after a newer one. False, and nothing
// written, once that watching was stopped or replaced.
bool set_watch_state_of(Service& service, const EventSink& sink, std::uint64_t watching,
                        std::string_view state, std::string_view message);

// Drops the running watcher, if any, and sets the state "stopped", leaving the message
// as it was; no event.
void stop_watch(Service& service);

// How long a start of watching that failed waits before it is tried again.
inline constexpr std::chrono::seconds WATCH_START_RETRY{5};

// What watching takes from the machine; the defaults are the real ones.
struct WatchSeams {
  platform::watch::WatchOptions watcher;  // debounce, tick, clock, watch limit, log
  WorkerSeams worker;                     // waits, pauses, the job
  // The mount-table half of the network test (default: platform::is_on_network_mount).
  NetworkMountTest on_network_mount;
  // The wait before a start that failed is tried again.
  std::chrono::milliseconds start_retry = WATCH_START_RETRY;
  // Asked before each start of the watcher: a text fails that start with it, as the
  // system's limit of watches or a thread that cannot be made would. Empty: never.
  std::function<std::optional<std::string>()> refuse_start;
  // Called as the thread that tries a failed start again ends (tests wait on it).
  std::function<void()> retry_ended;
};

// Stops any watching, then watches the current root. Every outcome ends in a new watch
// state and a `watch` event through `app`: "unavailable" without a root or when the
// library could not be read; "error" with the watcher's text when it could not start;
// otherwise "active" (with the network note and a 120 s rescan for a network or cloud
// folder, else 600 s) and a worker thread. A start that failed with a root chosen (the
// library, the root's look or the mount table short of descriptors or memory, the
// watcher, the worker's thread) is tried again every WATCH_START_RETRY on a thread of
// its own, its state saying why meanwhile, until it starts or watching is restarted or
// stopped; the watching that then starts owes a pass (Service::pass_owed), which its
// worker runs within seconds. A root that is not a folder, whose drive is gone, or that
// cannot be read (its look or listing failing: its drive, its rights;
// core/index/root_mounts.hpp) is "unavailable" with "rotmappen kan inte läsas", and
// still watched with its worker, the watcher waiting for a root it cannot watch as for
// one that is gone, so that its return makes it "active". The drives below the root
// that are away (RootPresence.unmounted; every remembered one while the root's own is
// away) are named to the watcher, which sees them only by their going otherwise, so
// that their return brings the rescan that finds their documents back; so are the
// folders, the root included, that could not be read, which the watcher lists again
// until they read (of the folders it finds failing itself, only those something is read
// from). The Service's root-health bell rings the worker while watching runs.
void restart_watch(std::shared_ptr<AppHandle> app, const std::shared_ptr<Service>& service,
                   const WatchSeams& seams = {});

}  // namespace tavro
