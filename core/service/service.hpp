// The Service: the one shared handle of the core. The shell builds it once at set-up
// and hands a shared reference to every command and worker (the watch worker keeps a
// weak one). Everything that outlives a single operation lives here; nothing else in
// the core is global.
//
// Threading is declared on the data: constant members are set at construction; each
// Guarded member has its own lock, held only for the short read or write of that
// member and never nested (but under `watch_starts`, below); the flags are atomics read
// and written without any lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/errors.hpp"
#include "core/guarded.hpp"
#include "core/runtime/engine.hpp"
#include "core/service/scan_requests.hpp"
#include "core/service/watch.hpp"
#include "core/store/store.hpp"

namespace tavro {

struct VectorCache;  // the in-memory chunk vectors of the ask path
struct ComposePlan;  // the one pending document plan
struct MemoryError;

// The user's Desktop, Documents and Downloads folders; absent when not resolvable.
struct KnownFolders {
  std::optional<std::filesystem::path> desktop_dir;
  std::optional<std::filesystem::path> documents_dir;
  std::optional<std::filesystem::path> downloads_dir;
};

inline constexpr std::chrono::milliseconds DEFAULT_SETTLE_TIME{2000};

class Service {
 public:
  Service(std::filesystem::path db_path, std::shared_ptr<Engine> engine,
          std::chrono::milliseconds settle_time = DEFAULT_SETTLE_TIME);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  ~Service();

  // Constant after construction.
  const std::filesystem::path db_path;  // the data folder joined with "library.sqlite"
  const std::shared_ptr<Engine> engine;

  // Each behind its own lock.
  Guarded<std::shared_ptr<const VectorCache>> vector_cache;
  Guarded<std::shared_ptr<FolderWatcher>> watcher;
  Guarded<WatchStatus> watch_status;
  // Held by whoever starts or stops watching (a restart, a stop, another try of a start
  // that failed) for the whole of it, so that they follow one another; the one lock
  // under which others (`watcher`, `watch_status`) are taken.
  std::mutex watch_starts;
  // Rung by whoever learns that what is known of the root's health changed: set by
  // watching while it runs, so its worker follows the root at once (ring_root_health_bell).
  Guarded<std::function<void()>> root_health_bell;
  Guarded<std::chrono::milliseconds> settle_time;
  Guarded<std::shared_ptr<ComposePlan>> pending_plan;
  Guarded<KnownFolders> known_folders;
  Guarded<std::optional<std::filesystem::path>> program_dir;

  // Admission flags: claimed with claim_flag, never under a lock.
  std::atomic<bool> job_busy{false};     // one scan-and-index pass at a time
  std::atomic<bool> answering{false};    // one answer at a time
  std::atomic<bool> downloading{false};  // one model-file job at a time
  std::atomic<bool> memory_busy{false};  // one memory extraction at a time
  // Set while the index is cleared (which holds `job_busy` and `answering` meanwhile),
  // so a question refused then can say why.
  std::atomic<bool> clearing_index{false};
  // Set while a root change writes its pieces: one at a time.
  std::atomic<bool> changing_root{false};
  // Counted up as a root change begins and again as it ends, so odd while one runs
  // (root_changed_since).
  std::atomic<std::uint64_t> root_changes{0};
  // Cancel flags: raised by their commands, cleared by the job at its start.
  std::atomic<bool> cancel_answer{false};
  std::atomic<bool> cancel_download{false};

  // Rescans asked for while a pass holds `job_busy`, run by that job's next pass.
  ScanRequests scan_requests;
  // A pass is owed: the last one was cut short by a shortage of this process (it changed
  // nothing, and what it did not read waits), its root went away while its queue was
  // read (the rest waits for the root's return), or watching came up after a start that
  // failed. The watch worker catches up once the program can work again
  // (note_pass_outcome).
  std::atomic<bool> pass_owed{false};

  // The library generation: bumped whenever the vector-cache slot is emptied, that is
  // whenever chunks, vectors or availability may have changed; a loaded cache records
  // the one it was read at. Changed only with the slot's lock held.
  std::atomic<std::uint64_t> library_generation{0};
};

// A claimed admission flag, released (set to false) when the claim is dropped, so no
// early return can leave a flag set.
class FlagClaim {
 public:
  FlagClaim(FlagClaim&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
  FlagClaim& operator=(FlagClaim&&) = delete;
  FlagClaim(const FlagClaim&) = delete;
  ~FlagClaim() { release(); }

  // Releases early; dropping the claim afterwards does nothing.
  void release() {
    if (flag_ != nullptr) std::exchange(flag_, nullptr)->store(false);
  }

 private:
  friend std::expected<FlagClaim, ServiceError> claim_flag(std::atomic<bool>& flag);
  friend std::optional<FlagClaim> try_claim_flag(std::atomic<bool>& flag);
  explicit FlagClaim(std::atomic<bool>& flag) : flag_(&flag) {}

  std::atomic<bool>* flag_;
};

// Claims `flag` by atomic exchange; a flag already set gives ServiceError::Busy and
// changes nothing.
[[nodiscard]] std::expected<FlagClaim, ServiceError> claim_flag(std::atomic<bool>& flag);
// As claim_flag, but none when the flag was set (for work skipped silently).
[[nodiscard]] std::optional<FlagClaim> try_claim_flag(std::atomic<bool>& flag);

// Counts a root change in Service::root_changes while it lives: up as it begins, up
// again as it ends, whether it succeeded or not.
class RootChangeCount {
 public:
  explicit RootChangeCount(Service& service) : service_(service) { ++service_.root_changes; }
  RootChangeCount(const RootChangeCount&) = delete;
  RootChangeCount& operator=(const RootChangeCount&) = delete;
  ~RootChangeCount() { ++service_.root_changes; }

 private:
  Service& service_;
};

// A mark of the root changes so far, taken before the root is read.
[[nodiscard]] std::uint64_t root_change_mark(const Service& service);
// Whether a root change began after `mark` was taken, or was running then: work on the
// root read under the mark (an index run, its progress) may be another root's and ends.
[[nodiscard]] bool root_changed_since(const Service& service, std::uint64_t mark);

// A Store on the Service's library file with its settle time (read under its lock).
[[nodiscard]] LibraryResult<Store> open_store(const Service& service);

// Tells the running watch worker, if any, that what is known of the root's health
// changed (a scan recorded its listing failing for its drive, or listing whole again),
// or that a look at it failed for its drive before anything recorded it: the worker
// then follows the root (its watch state, its waiting for the root's return, the
// rescan that marks the documents) now, not after its next pass. Any thread; the bell
// is rung outside its lock.
void ring_root_health_bell(const Service& service);

// Whether an error is this process running short of descriptors, memory, threads or
// processes (LibraryError::Shortage): it says nothing of the files, and passes.
[[nodiscard]] bool is_shortage(const ServiceError& error);

// The shortage a thrown exception stands for: memory (std::bad_alloc), or a thread or
// process the system would not make, descriptors or memory (a std::system_error of
// EAGAIN, EMFILE, ENFILE or ENOMEM); none for anything else.
[[nodiscard]] std::optional<LibraryError> thrown_shortage(const std::exception_ptr& thrown);

// Records how a run of the scan-and-index job ended: one cut short by a shortage owes a
// pass (`pass_owed`) and rings the root-health bell, so the watch worker knows at once;
// one that ran, or failed for anything but a shortage or another holder of the library
// (`Busy`), owes none. Any thread.
void note_pass_outcome(Service& service, const ServiceResult<void>& outcome);

// Owes a pass (`pass_owed`) and rings the root-health bell, so the watch worker, however
// long it meant to wait, looks at once and catches the pass up within seconds.
void note_pass_owed(Service& service);

// Empties the vector-cache slot and bumps the library generation; the next question
// loads the vectors afresh. Callers skip it when they changed no chunk, vector or
// availability, so the next question pays no reload.
void invalidate_vector_cache(Service& service);

// The outcome of memory extraction as a ServiceError: a model failure becomes
// Message "modellfel: {diagnostic}", a library failure Message with its own text.
[[nodiscard]] std::expected<void, ServiceError> memory_error_to_service_error(
    const std::expected<void, MemoryError>& outcome);

}  // namespace tavro
