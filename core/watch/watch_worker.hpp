// The watch worker: the thread that rescans after the watcher's signals and
// periodically. It waits for a signal at most the rescan interval, takes every further
// signal already queued (so a burst brings one rescan), runs the scan-and-index job with
// the Service, retries while another job holds `job_busy`, and reports each run with a
// `scan_finished` event. It never scans right after it starts.
//
// A pass cut short by a shortage of this process (descriptors, memory, a thread; its
// own or anyone's: Service::pass_owed), a root that went away while a pass read its
// queue, or watching come up after a start that failed, owes a pass: the worker looks
// every CATCH_UP_INTERVAL whether the program can work again (the library, a look at the
// root, a thread: cheap) and then runs it, so nothing waits for the periodic rescan. A
// look says less than a pass needs (descriptors for the walk's depth, pipes, a socket,
// memory), so each pass owed that ends short again doubles the wait before the next, up
// to CATCH_UP_MAX_INTERVAL: a shortage that lasts costs looks and a pass now and then,
// and once it passes the pass is caught up within seconds after a short one and within
// a minute after a long one. What the job throws is its outcome; no shortage ends the
// worker.
//
// The worker holds the Service only weakly between scans, so it never keeps it alive;
// it ends when the channel is closed and empty (its watcher was dropped) or when the
// Service is gone. After each scan it looks at the root: when it can no longer be read
// (no longer a folder, its drive gone, or its look or listing failed, as the library
// records it: core/index/root_mounts.hpp) the watch state becomes "unavailable"
// with "rotmappen kan inte läsas", and when it can be read again "active" once more
// (with the network note and interval as the root is now). The watcher stays
// meanwhile: the root's return (its folder made again, its drive mounted again, its
// listing read whole again) is its signal for the scan that finds it back; the folders
// that could not be read are named to it for that. The watcher sees a return only of a
// root it saw go, so while the root cannot be read the worker also looks at it itself
// every ROOT_LOOK_INTERVAL in place of the periodic rescan, and rescans once it reads
// (a root away and back between two of the watcher's looks). The same look follows the
// Service's root-health bell (a scan or a look elsewhere found the root's health changed),
// and the watcher's word on a change of the root itself (its rights), without a rescan,
// unless the look failed to read the root before any scan recorded it. Only the
// worker of the watching that is running changes the state, tested and written in one
// step under the status's lock: a restart that replaced it has said something newer.
//
// A database locked past the busy timeout counts as another job holding the library: the
// scan is tried again like after `Busy`. A worker whose watcher was dropped (watching
// restarted or stopped) stops at its next retry, at the scan's next pause, or once its
// scan is done, so replaced workers do not pile up competing for `job_busy`. One that
// was waiting for another job's pass to cover its rescan stops waiting and sends no
// `scan_finished`: that job's own caller has the closing word.
//
// Threads: watch_worker is the body of one detached thread per watcher; every clock it
// waits on is a seam, so tests drive it in milliseconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <system_error>

#include "core/events.hpp"
#include "core/index/job_seams.hpp"
#include "core/service/service.hpp"
#include "core/watch/watch_channel.hpp"

namespace tavro {

inline constexpr std::chrono::seconds LOCAL_RESCAN_INTERVAL{600};
inline constexpr std::chrono::seconds NETWORK_RESCAN_INTERVAL{120};
// How often the worker looks at a root that cannot be read, for its return.
inline constexpr std::chrono::seconds ROOT_LOOK_INTERVAL{2};
// How often the worker looks whether the program can work again, while a pass is owed,
// and how long it waits before the first pass it owes.
inline constexpr std::chrono::seconds CATCH_UP_INTERVAL{2};
// The longest wait between two passes owed tried while a shortage lasts.
inline constexpr std::chrono::seconds CATCH_UP_MAX_INTERVAL{60};
inline constexpr int BUSY_ATTEMPTS = 120;

// Whether a folder lies on a network or cloud mount, or why the mount table could not be
// read (platform::is_on_network_mount).
using NetworkMountTest =
    std::function<std::expected<bool, std::error_code>(const std::filesystem::path&)>;
inline constexpr std::chrono::milliseconds BUSY_RETRY_WAIT{500};

// What the worker takes from the machine; empty members are the real ones.
struct WorkerSeams {
  // Waits at most the interval for one signal (default: SignalReceiver::wait_for).
  std::function<Received(SignalReceiver&, std::chrono::milliseconds)> wait;
  Sleeper sleep;  // the pause after each busy attempt (default: sleep_for)
  // The job (default: scan_and_index).
  std::function<ServiceResult<void>(Service&, const EventSink&)> scan;
  std::function<void()> ended;  // called as the worker's last act (tests wait on it)
  // The mount table, for the job and for the test of the root after it (default:
  // platform::mount_points). restart_watch reads the root through it too.
  MountPoints mount_points = {};
};

struct WatchWorker {
  SignalReceiver receiver;
  std::chrono::milliseconds rescan_interval;
  std::weak_ptr<Service> service;
  EventSink sink;
  std::filesystem::path root;            // checked after each scan
  std::weak_ptr<FolderWatcher> watcher;  // the watcher whose signals these are
  std::uint64_t watching = 0;            // its start's count (WatchStatus::watching)
  WorkerSeams seams;
  bool root_available = true;  // as the watch state last said
  // The mount-table half of the network test, for a root that is back (default:
  // platform::is_on_network_mount).
  NetworkMountTest on_network_mount = {};
};

// The thread's body; returns when the worker ends. Never throws.
void watch_worker(WatchWorker worker) noexcept;

}  // namespace tavro
