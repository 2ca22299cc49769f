#include "core/watch/watch_worker.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>

#include "core/index/root_mounts.hpp"
#include "core/index/scan.hpp"
#include "core/store/db.hpp"
#include "core/watch/watching.hpp"
#include "platform/process/start_thread.hpp"

namespace tavro {
namespace {

// Whether the worker's watcher was dropped (watching restarted or stopped): its signals
// are no longer wanted, and the new worker, if any, rescans on its own.
bool replaced(const WatchWorker& worker) {
  const std::weak_ptr<FolderWatcher> none;
  const bool had_one = worker.watcher.owner_before(none) || none.owner_before(worker.watcher);
  return had_one && worker.watcher.expired();
}

// Another job holds the library: a scan running (`Busy`), or a writer that kept the
// database locked past the busy timeout. Both pass; the scan is tried again.
bool held_by_another(const ServiceError& error) {
  if (std::holds_alternative<ServiceError::Busy>(error.value)) return true;
  const auto* library = std::get_if<LibraryError>(&error.value);
  const auto* db = library != nullptr ? std::get_if<DbError>(&library->value) : nullptr;
  return db != nullptr && is_lock_error(*db);
}

// One run of the job. What it throws (memory or a thread it could not have, anything
// else) is its outcome, so that the worker goes on: a shortage of this process owes a
// pass once the program can work again. The job notes its own outcome (a pass it owes
// for a root that went away midway included); what it throws, and a job of the seams,
// are noted here.
ServiceResult<void> run_scan(Service& service, const WatchWorker& worker) noexcept {
  ServiceResult<void> outcome =
      std::unexpected(ServiceError::Message{std::string(SCAN_STOPPED_TEXT)});
  try {
    if (!worker.seams.scan) {
      JobSeams seams;
      seams.abandoned = [&worker] { return replaced(worker); };
      seams.mount_points = worker.seams.mount_points;
      return scan_and_index(service, worker.sink, seams);
    }
    outcome = worker.seams.scan(service, worker.sink);
  } catch (...) {
    if (auto shortage = thrown_shortage(std::current_exception())) {
      outcome = std::unexpected(ServiceError(std::move(*shortage)));
    }
  }
  note_pass_outcome(service, outcome);
  return outcome;
}

// The job's outcome, or none when the worker was replaced before the job could run.
std::optional<ServiceResult<void>> scan_with_retries(Service& service, const WatchWorker& worker) {
  const auto scan = [&] { return run_scan(service, worker); };
  ServiceResult<void> outcome;
  for (int attempt = 1; attempt <= BUSY_ATTEMPTS; ++attempt) {
    if (attempt > 1 && replaced(worker)) return std::nullopt;
    outcome = scan();
    if (outcome || !held_by_another(outcome.error())) break;
    if (replaced(worker)) return std::nullopt;
    if (worker.seams.sleep) {
      worker.seams.sleep(BUSY_RETRY_WAIT);
    } else {
      std::this_thread::sleep_for(BUSY_RETRY_WAIT);
    }
  }
  return outcome;
}

// What the library says of the root now; none when the library cannot be read, or this
// process lacked the descriptors or memory to look, which say nothing of the root: the
// state stays as it is.
std::optional<RootPresence> root_presence(const Service& service, const WatchWorker& worker) {
  auto store = open_store(service);
  if (!store) return std::nullopt;
  auto presence = find_root_presence(*store, worker.root, worker.seams.mount_points);
  if (!presence || presence->shortage) return std::nullopt;
  return std::move(*presence);
}

// The watch state follows the root: "unavailable" while it cannot be read, "active"
// again once it can, with the note and interval of the root as it is now (a share
// mounted again may be another kind of drive). The folders whose listing failed for
// their drive are named to the watcher, whose signal when one reads again brings the
// scan that finds its documents back. True when the root's drive failed this look
// before any scan recorded it: a scan is due, so the documents agree.
bool follow_root(Service& service, WatchWorker& worker) {
  const std::optional<RootPresence> presence = root_presence(service, worker);
  if (!presence) return false;
  if (const auto watcher = worker.watcher.lock()) {
    watcher->await_listings(unreadable_folders(worker.root, *presence));
  }
  const bool available = presence->available;
  if (available == worker.root_available) return presence->away_unrecorded();
  if (!available) {
    if (set_watch_state_of(service, worker.sink, worker.watching, WATCH_UNAVAILABLE,
                           ROOT_UNREADABLE_TEXT)) {
      worker.root_available = false;
    }
    return presence->away_unrecorded();
  }
  // A mount table that cannot be read now leaves the state as it is, for the next look.
  const auto network = is_watched_as_network(worker.root, worker.on_network_mount);
  if (!network) return false;
  if (set_watch_state_of(service, worker.sink, worker.watching, WATCH_ACTIVE,
                         *network ? NETWORK_NOTE_TEXT : "")) {
    worker.root_available = true;
    worker.rescan_interval = *network ? NETWORK_RESCAN_INTERVAL : LOCAL_RESCAN_INTERVAL;
  }
  return false;
}

// Whether the root, which the watch state says cannot be read, is there to be read again:
// a root recorded as not there (its path naming no folder) that this look finds a
// folder that reads, or one whose absence nothing recorded yet. A root recorded
// unreadable reads again when the watcher lists it whole, whose signal brings the scan:
// its first entries may read while it fails further in.
bool root_reads_again(const Service& service, const WatchWorker& worker) {
  const std::optional<RootPresence> presence = root_presence(service, worker);
  return presence && presence->looked_available && !presence->root_unreadable();
}

// Whether the program can work again after a shortage: the library opens, the root can
// be looked at (its folder, the mount table) and a thread can be made. Cheap, so that
// it may be asked every few seconds while the shortage lasts; only a shortage says no.
bool can_work_again(const Service& service, const WatchWorker& worker) {
  auto store = open_store(service);
  if (!store) return !std::holds_alternative<LibraryError::Shortage>(store.error().value);
  const auto presence = find_root_presence(*store, worker.root, worker.seams.mount_points);
  if (presence && presence->shortage) return false;
  auto thread = platform::start_thread([] {});
  if (!thread) return false;
  thread->join();
  return true;
}

// Whether the Service, if it is still there, owes a pass (Service::pass_owed).
bool pass_owed(const WatchWorker& worker) {
  const std::shared_ptr<Service> service = worker.service.lock();
  return service && service->pass_owed.load();
}

// When a pass owed is tried. The first CATCH_UP_INTERVAL after the shortage, then, as
// long as each pass tried ends short again, twice as long as the time before, up to
// CATCH_UP_MAX_INTERVAL: a shortage that lasts (the library opens, the walk cannot) costs
// a pass now and then, not one every few seconds, whatever wakes the worker meanwhile.
class CatchUp {
 public:
  // Time still to wait before the pass owed may be tried.
  [[nodiscard]] std::chrono::milliseconds left() const { return left_; }
  // Whether the last pass this worker ran ended short: until its back-off has passed,
  // the pass owed, which reads everything, stands for any rescan a change asks for.
  [[nodiscard]] bool backing_off() const {
    return next_ > CATCH_UP_INTERVAL && left_.count() > 0;
  }
  // The worker waited `waited`, to the wait's end or until something woke it.
  void waited(std::chrono::milliseconds waited) { left_ -= std::min(left_, waited); }
  // The program could not work yet: look again in CATCH_UP_INTERVAL, no pass meanwhile.
  void look_later() { left_ = CATCH_UP_INTERVAL; }
  // How a pass run by this worker ended: short again, the back-off grows; anything else
  // but another holder of the library starts it over.
  void pass_ended(const ServiceResult<void>& outcome) {
    if (!outcome && is_shortage(outcome.error())) {
      left_ = next_;
      next_ = std::min<std::chrono::milliseconds>(next_ * 2, CATCH_UP_MAX_INTERVAL);
    } else if (outcome || !std::holds_alternative<ServiceError::Busy>(outcome.error().value)) {
      *this = CatchUp{};
    }
  }

 private:
  std::chrono::milliseconds left_ = CATCH_UP_INTERVAL;
  std::chrono::milliseconds next_ = CATCH_UP_INTERVAL;
};

void run(WatchWorker& worker) {
  CatchUp catch_up;
  for (;;) {
    // While the root cannot be read the worker looks at it again every few seconds: the
    // watcher tells of a return only when it saw the root go, and a root away and back
    // between two of its looks (seen away by a scan or a look of the worker's alone)
    // would leave the state "unavailable" until the next periodic rescan. While a pass
    // is owed it looks every few seconds whether the program can work again.
    const bool away = !worker.root_available;
    const bool owed = pass_owed(worker);
    if (!owed) catch_up = CatchUp{};
    std::chrono::milliseconds wait = worker.rescan_interval;
    if (away) wait = std::min<std::chrono::milliseconds>(wait, ROOT_LOOK_INTERVAL);
    if (owed) wait = std::min(wait, std::max(catch_up.left(), std::chrono::milliseconds(1)));
    const auto began = std::chrono::steady_clock::now();
    const Received received = worker.seams.wait ? worker.seams.wait(worker.receiver, wait)
                                                : worker.receiver.wait_for(wait);
    if (received == Received::Closed) return;
    // A wait that ran to its end counts whole (tests' waits end at once); one cut short
    // by a signal or the bell counts what it lasted.
    if (owed) {
      catch_up.waited(received == Received::TimedOut
                          ? wait
                          : std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - began));
    }
    const bool signalled = worker.receiver.drain() > 0 || received == Received::Signal;
    const std::shared_ptr<Service> service = worker.service.lock();
    if (!service) return;
    // Changes while a shortage lasts (a busy folder) would bring a pass each, at the
    // pace of the debounce: the pass owed comes at its back-off and reads them all.
    if (signalled && owed && catch_up.backing_off()) continue;
    if (!signalled) {
      // A look alone (the bell) needs no rescan. A root away that reads again gets the
      // rescan that finds its documents back, and the look after it makes the state
      // follow; while it stays away a rescan would find nothing new. A pass owed is run
      // once its back-off has passed and the program can work again, never at once
      // after the shortage (its bell), so a shortage that lasts costs a look every few
      // seconds and a pass now and then.
      if (received == Received::Look && !follow_root(*service, worker)) continue;
      if (received == Received::TimedOut && (owed || away)) {
        bool due = false;
        if (owed) {
          // Owed no more: a pass ran meanwhile (the user's, say).
          if (catch_up.left().count() == 0 && service->pass_owed.load()) {
            due = can_work_again(*service, worker);
            if (!due) catch_up.look_later();
          }
        }
        if (!due && (!away || !root_reads_again(*service, worker))) continue;
      }
    }
    const auto outcome = scan_with_retries(*service, worker);
    if (!outcome) return;
    catch_up.pass_ended(*outcome);
    worker.sink(ScanFinishedEvent{*outcome ? std::nullopt
                                           : std::optional<std::string>(outcome->error().text())});
    if (replaced(worker)) return;
    static_cast<void>(follow_root(*service, worker));
  }
}

}  // namespace

void watch_worker(WatchWorker worker) noexcept {
  try {
    run(worker);
  } catch (...) {
    // Nothing may leave a thread's top; the worker ends, the next restart starts anew.
  }
  if (worker.seams.ended) {
    try {
      worker.seams.ended();
    } catch (...) {
    }
  }
}

}  // namespace tavro
