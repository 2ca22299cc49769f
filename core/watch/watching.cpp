#include "core/watch/watching.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/index/folder_rules.hpp"
#include "core/index/root_mounts.hpp"
#include "core/unicode.hpp"
#include "platform/errors/error_text.hpp"
#include "platform/fs/mounts.hpp"
#include "platform/process/start_thread.hpp"

namespace tavro {
namespace {

// The path as the filter takes it, or none when it lies outside the root.
std::optional<std::string> relative_text(const std::filesystem::path& path,
                                         const std::filesystem::path& root) {
  const std::filesystem::path rel = path.lexically_relative(root);
  if (rel.empty()) return std::nullopt;  // not comparable with the root
  const auto first = *rel.begin();
  if (first == "..") return std::nullopt;
  if (rel == ".") return std::string();
  std::string text = decode_utf8_lossy(std::string_view(rel.native()));
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

// The root and what the filter needs, read from the library; the state to report when
// that fails.
struct RootToWatch {
  std::filesystem::path root;
  WatchFilter filter;
  // False for a root that is not a folder or whose drive is gone: watched all the same,
  // for its return.
  bool available = true;
  // Folders below the root whose drive is gone (all remembered ones while the root's own
  // is): the watcher knows of them only by seeing them go, so it is told, to see their
  // return.
  std::vector<std::filesystem::path> unmounted;
  // Folders, the root included, that could not be read: the watcher lists them again
  // until they read.
  std::vector<std::filesystem::path> unreadable;
  // Which folders found failing the watcher lists again: those something is read from.
  std::function<bool(const std::filesystem::path&)> relist;
  // This look found the root away before any scan recorded it: the worker rescans at
  // once, so the documents agree.
  bool away_unrecorded = false;
};
struct Unwatchable {
  std::string message;
  bool no_root = false;  // nothing to watch: no start is tried again
};

std::expected<RootToWatch, Unwatchable> read_root(const Service& service,
                                                  const MountPoints& mounts) {
  const auto fail = [](const LibraryError& e) { return std::unexpected(Unwatchable{e.text()}); };
  auto store = open_store(service);
  if (!store) return fail(store.error());
  const auto source = first_source_id(*store);
  if (!source) return fail(source.error());
  if (!*source) return std::unexpected(Unwatchable{std::string(NO_ROOT_TEXT), true});
  auto root = source_root_path(*store, **source);
  if (!root) return fail(root.error());
  // Not a folder, the empty folder a drive that is gone was mounted on, or one that
  // cannot be read (its look or listing failing: its drive, its rights).
  const auto presence = find_root_presence(*store, *root, mounts);
  if (!presence) return fail(presence.error());
  // Too short of descriptors or memory to look at the root is too short to watch it.
  if (presence->shortage) return fail(LibraryError::shortage(presence->shortage));
  std::vector<std::filesystem::path> unmounted;
  for (const std::string& rel : presence->available ? presence->unmounted : presence->remembered) {
    if (!rel.empty()) unmounted.push_back(*root / rel);
  }
  std::vector<std::filesystem::path> unreadable = unreadable_folders(*root, *presence);
  auto rules = load_folder_rules(*store, **source);
  if (!rules) return fail(rules.error());
  auto exclusions = load_exclusions(*store, **source);
  if (!exclusions) return fail(exclusions.error());
  auto relist = [root = *root, read = *rules](const std::filesystem::path& folder) {
    const auto rel = relative_text(folder, root);
    return !rel || is_read_at_or_below(*rel, read);
  };
  return RootToWatch{.root = std::move(*root),
                     .filter = WatchFilter{std::move(*rules), std::move(*exclusions)},
                     .available = presence->available,
                     .unmounted = std::move(unmounted),
                     .unreadable = std::move(unreadable),
                     .relist = std::move(relist),
                     .away_unrecorded = presence->away_unrecorded()};
}

// Drops the running watcher and sets "stopped"; gives the count of the watching that
// may start now (core/service/watch.hpp).
std::uint64_t stop_watching(Service& service) {
  service.root_health_bell.set({});
  // Dropped outside the slot's lock: dropping joins the watcher's thread.
  std::shared_ptr<FolderWatcher> stopped = service.watcher.take();
  stopped.reset();
  return service.watch_status.with([](WatchStatus& status) {
    status.state = WATCH_STOPPED;
    return ++status.watching;
  });
}

}  // namespace

std::vector<std::filesystem::path> unreadable_folders(const std::filesystem::path& root,
                                                      const RootPresence& presence) {
  std::vector<std::filesystem::path> folders;
  for (const std::string& rel : presence.unreadable) {
    folders.push_back(rel.empty() ? root : root / rel);
  }
  if (presence.read_failed && !presence.root_unreadable()) folders.push_back(root);
  return folders;
}

void on_watch_events(const WatchHandler& handler, const platform::watch::Batch& batch) {
  if (std::holds_alternative<platform::watch::WatchErrors>(batch)) {
    handler.sender.send();
    return;
  }
  bool root_itself = false;
  for (const auto& path : std::get<platform::watch::ChangedPaths>(batch).paths) {
    const auto rel = relative_text(path, handler.root);
    if (!rel) continue;
    // The root's own change is its rights, owner or times: nothing in it changed, but it
    // may no longer be read, or be read again.
    if (rel->empty()) root_itself = true;
    if (handler.filter(*rel)) {
      handler.sender.send();
      return;
    }
  }
  if (root_itself) handler.sender.ring();
}

bool is_network_or_cloud_path(const std::filesystem::path& folder) {
  const std::string text = to_lower(folder.string());
  if (text.starts_with("\\\\")) return true;
  for (std::size_t pos = 0; pos <= text.size();) {
    const std::size_t end = std::min(text.find_first_of("\\/", pos), text.size());
    const std::string_view part = std::string_view(text).substr(pos, end - pos);
    if (part.starts_with("onedrive") || part.starts_with("google drive") || part == "googledrive" ||
        part == "dropbox" || part.find("icloud") != part.npos) {
      return true;
    }
    pos = end + 1;
  }
  return false;
}

std::expected<bool, std::error_code> is_watched_as_network(
    const std::filesystem::path& root, const NetworkMountTest& on_network_mount) {
  if (is_network_or_cloud_path(root)) return true;
  return on_network_mount ? on_network_mount(root) : platform::is_on_network_mount(root);
}

std::expected<std::shared_ptr<FolderWatcher>, std::string> start_watcher(
    const std::filesystem::path& root, WatchFilter filter, SignalSender sender,
    const platform::watch::WatchOptions& options) {
  auto handler = std::make_shared<const WatchHandler>(
      WatchHandler{std::move(sender), root.lexically_normal(), std::move(filter)});
  auto watcher = platform::watch::Watcher::start(
      root, [handler](const platform::watch::Batch& batch) { on_watch_events(*handler, batch); },
      options);
  if (!watcher) return std::unexpected(std::move(watcher.error()));
  return std::make_shared<FolderWatcher>(std::move(*watcher));
}

void set_watch_state(Service& service, const EventSink& sink, std::string_view state,
                     std::string_view message) {
  service.watch_status.with([&](WatchStatus& status) {
    status.state = state;
    status.message = message;
  });
  sink(WatchEvent{std::string(state), std::string(message)});
}

bool set_watch_state_of(Service& service, const EventSink& sink, std::uint64_t watching,
                        std::string_view state, std::string_view message) {
  return service.watch_status.with([&](WatchStatus& status) {
    if (status.watching != watching) return false;
    status.state = state;
    status.message = message;
    sink(WatchEvent{std::string(state), std::string(message)});
    return true;
  });
}

void stop_watch(Service& service) {
  const std::lock_guard starts(service.watch_starts);
  static_cast<void>(stop_watching(service));
}

namespace {

// What a user reads for a thread that could not be made.
std::string start_failure_text(const std::error_code& error) {
  if (platform::is_start_shortage(error)) {
    return LibraryError::shortage(error).text();
  }
  return platform::start_error_text(error.value());
}

// How often a retry's wait looks whether it is still wanted.
constexpr std::chrono::milliseconds RETRY_STEP{100};

// How a start of watching ended: running (or, without a root, with nothing to watch), or
// failed in a way that passes, to be tried again.
enum class Start { Done, Failed };

// One start of watching `watching` (the count its stop gave), under `watch_starts`.
Start start_watching(const EventSink& sink, const std::shared_ptr<Service>& service,
                     const WatchSeams& seams, std::uint64_t watching) {
  auto target = read_root(*service, seams.worker.mount_points);
  if (!target) {
    set_watch_state(*service, sink, WATCH_UNAVAILABLE, target.error().message);
    return target.error().no_root ? Start::Done : Start::Failed;
  }
  // The mount table unread says nothing of the kind of drive: tried again.
  const auto network_test = is_watched_as_network(target->root, seams.on_network_mount);
  if (!network_test) {
    set_watch_state(*service, sink, WATCH_UNAVAILABLE,
                    LibraryError::shortage(network_test.error()).text());
    return Start::Failed;
  }
  const bool network = *network_test;
  auto [sender, receiver] = make_signal_channel();
  // A root that cannot be read is watched for its return: its folder made again, or its
  // drive mounted again on the folder left behind.
  platform::watch::WatchOptions options = seams.watcher;
  options.wait_for_root = !target->available;
  options.unmounted = std::move(target->unmounted);
  options.unreadable = std::move(target->unreadable);
  options.relist = std::move(target->relist);
  std::expected<std::shared_ptr<FolderWatcher>, std::string> watcher =
      std::unexpected(std::string());
  if (auto refused = seams.refuse_start ? seams.refuse_start() : std::nullopt) {
    watcher = std::unexpected(std::move(*refused));
  } else {
    watcher = start_watcher(target->root, std::move(target->filter), std::move(sender), options);
  }
  if (!watcher) {
    if (target->available) {
      set_watch_state(*service, sink, WATCH_ERROR, watcher.error());
    } else {
      set_watch_state(*service, sink, WATCH_UNAVAILABLE, ROOT_UNREADABLE_TEXT);
    }
    return Start::Failed;
  }
  const std::weak_ptr<FolderWatcher> mine = *watcher;
  service->watcher.set(std::move(*watcher));
  if (target->available) {
    set_watch_state(*service, sink, WATCH_ACTIVE, network ? NETWORK_NOTE_TEXT : "");
  } else {
    set_watch_state(*service, sink, WATCH_UNAVAILABLE, ROOT_UNREADABLE_TEXT);
  }
  // Rung by a scan or a look elsewhere; once now when this look found the root away
  // before any scan did.
  const SignalBell bell = receiver.bell();
  service->root_health_bell.set([bell] { bell.ring(); });
  if (target->away_unrecorded) bell.ring();
  WatchWorker worker{
      .receiver = std::move(receiver),
      .rescan_interval = network ? NETWORK_RESCAN_INTERVAL : LOCAL_RESCAN_INTERVAL,
      .service = service,
      .sink = sink,
      .root = target->root,
      .watcher = mine,
      .watching = watching,
      .seams = seams.worker,
      .root_available = target->available,
      .on_network_mount = seams.on_network_mount,
  };
  auto thread =
      platform::start_thread([w = std::move(worker)]() mutable { watch_worker(std::move(w)); });
  if (!thread) {
    // No thread to rescan: watching that never rescans is not "active". Tried again.
    service->root_health_bell.set({});
    service->watcher.take().reset();
    set_watch_state(*service, sink, WATCH_ERROR, start_failure_text(thread.error()));
    return Start::Failed;
  }
  thread->detach();
  return Start::Done;
}

// Whether the watching a retry tries to start is still wanted: the Service is there and
// no restart or stop came since.
bool still_wanted(const std::weak_ptr<Service>& weak, std::uint64_t watching) {
  const std::shared_ptr<Service> service = weak.lock();
  return service && service->watch_status.get().watching == watching;
}

// Tries a failed start again every `seams.start_retry` until it is done, the Service is
// gone, or watching was restarted or stopped meanwhile (its count moved on), so that
// watching is never left without a worker while a root is chosen: the state says why
// meanwhile.

void retry_start(std::weak_ptr<Service> weak, EventSink sink, WatchSeams seams,
                 std::uint64_t watching) noexcept {
  try {
    for (bool wanted = true; wanted;) {
      // Waited in short steps, so a retry no longer wanted ends soon after.
      const auto until = std::chrono::steady_clock::now() + seams.start_retry;
      while (wanted && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            RETRY_STEP, until - std::chrono::steady_clock::now()));
        wanted = still_wanted(weak, watching);
      }
      if (!wanted) break;
      const std::shared_ptr<Service> service = weak.lock();
      if (!service) break;
      const std::lock_guard starts(service->watch_starts);
      if (service->watch_status.get().watching != watching) break;
      // What changed while nothing watched is caught up by a pass soon after the start,
      // not at the first periodic rescan: owed before the worker's first wait.
      service->pass_owed.store(true);
      if (start_watching(sink, service, seams, watching) == Start::Done) break;
    }
  } catch (...) {
    // Nothing may leave a thread's top; the next restart starts anew.
  }
  if (seams.retry_ended) {
    try {
      seams.retry_ended();
    } catch (...) {
    }
  }
}

}  // namespace

void restart_watch(std::shared_ptr<AppHandle> app, const std::shared_ptr<Service>& service,
                   const WatchSeams& seams) {
  const EventSink sink(std::move(app));
  const std::lock_guard starts(service->watch_starts);
  const std::uint64_t watching = stop_watching(*service);
  if (start_watching(sink, service, seams, watching) == Start::Done) return;
  auto retry = platform::start_thread(
      [weak = std::weak_ptr<Service>(service), sink, seams, watching]() mutable {
        retry_start(std::move(weak), std::move(sink), std::move(seams), watching);
      });
  // Not even a thread to try again with: the state already says why watching is not
  // running, and the next restart starts anew.
  if (retry) retry->detach();
}

}  // namespace tavro
