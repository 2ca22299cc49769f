// A debounced file-change watcher over inotify: one folder and everything below it.
//
// Each folder under the root has its own inotify watch. Folders created or moved in get
// theirs as soon as their event is read, and everything already inside them is reported
// as changed, so files made before the watch existed are not missed; folders deleted or
// moved out lose theirs. Links are never followed below the root (IN_DONT_FOLLOW, and
// listings that do not follow links); the root itself is the user's choice and is
// followed as the system does. Only changes are asked for (creation, deletion, moves,
// writes, metadata), never access or opening, so reading the files causes nothing.
//
// Changed paths wait in a debouncer until they have been quiet for the debounce time;
// every tick (a quarter of the debounce time unless given: 500 ms for the default 2 s)
// the settled ones go to the handler as one batch. With no tick at all (a zero debounce)
// each change goes out as soon as it is read. A
// queue overflow or the root being deleted, moved or unmounted goes to the handler as
// one batch of errors at the next tick. After an overflow every folder is watched
// afresh. Once the root is gone nothing more is reported until its path names a folder
// again (made anew, restored, mounted again; looked for at every tick, which also sees
// a file system mounted over a watched root): then that folder is watched with all it
// holds counting as changed, and one more error batch says changes may have been
// missed meanwhile. Reaching the system's limit
// of watches is not an error: what is watched stays watched, the limit is logged once,
// and the folders beyond it are left to whoever rescans periodically.
//
// A drive below the root that is unmounted goes to the handler as one batch of errors,
// as does its return: both bring the rescan that marks its documents away or back. A
// drive that is away when watching starts is named in the options, and its return is
// watched for as if it had gone while watched; drives away stay known through an
// overflow and while the root itself is gone.
//
// A folder that cannot be listed (platform::is_unreadable_error: a failing disk, a stick
// pulled without unmounting, rights the user lacks; or this process short of descriptors
// or memory for the while, platform::is_shortage_error) is there and watched, but what it
// holds cannot be known: it is listed again (at the next tick, then less often, at last
// every fourth tick) until it lists to its end, and then watched with everything below
// it, one batch of errors telling of its return. The watcher finds such folders when it
// lists them itself; those it cannot see failing (a drive that failed while watched, or
// rights taken away, send no event) are named by the caller, at the start or later. A
// folder the caller does not want listed again (WatchOptions::relist) is left alone.
//
// A root that is not there at the start is an error, unless the caller asks for it to be
// waited for; then so is one that cannot be watched for any reason but the limit of
// watches (its look failing, its rights): it is looked for at every tick as one that
// went while watched. One whose listing fails is watched for its return as above.
//
// Threads: start() and the destructor on any thread; the watcher runs one thread of its
// own, on which the handler is called, one batch at a time. Dropping the watcher stops
// that thread and joins it; the handler must therefore never drop its own watcher.
// Every clock and timer is an option, so tests run in milliseconds.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavro::platform::watch {

// Paths that changed and then stayed quiet for the debounce time, absolute, each once,
// in the order of their first change.
struct ChangedPaths {
  std::vector<std::filesystem::path> paths;
};
// What went wrong while watching: events were lost, or the root is gone.
struct WatchErrors {
  std::vector<std::string> messages;
};
using Batch = std::variant<ChangedPaths, WatchErrors>;
using BatchHandler = std::function<void(const Batch&)>;
using Clock = std::function<std::chrono::steady_clock::time_point()>;

inline constexpr std::chrono::milliseconds DEFAULT_DEBOUNCE{2000};

inline constexpr std::string_view OVERFLOW_TEXT =
    "mappbevakningens händelsekö flödade över; ändringar kan ha missats";
inline constexpr std::string_view ROOT_GONE_TEXT =
    "rotmappen togs bort, flyttades eller avmonterades";
inline constexpr std::string_view ROOT_BACK_TEXT =
    "rotmappen finns igen och bevakas på nytt; ändringar medan den saknades kan ha missats";
inline constexpr std::string_view DRIVE_GONE_TEXT =
    "en enhet i rotmappen avmonterades; ändringar på den följs när den är tillbaka";
inline constexpr std::string_view DRIVE_BACK_TEXT =
    "en enhet i rotmappen finns igen och bevakas på nytt";
inline constexpr std::string_view LISTING_BACK_TEXT =
    "en mapp vars enhet inte gick att läsa går att läsa igen och bevakas på nytt; ändringar "
    "medan den inte gick att läsa kan ha missats";
inline constexpr std::string_view WATCH_LIMIT_TEXT =
    "mappbevakning: systemets gräns för bevakade mappar är nådd; övriga mappar följs bara "
    "av de periodiska omskanningarna";

// Why the root could not be watched when inotify's per-user limit of watches is reached
// (its ENOSPC, no full disk): "systemets gräns för bevakade mappar är nådd
// (fs.inotify.max_user_watches = 8192)", the value read from /proc when it can be.
[[nodiscard]] std::string watch_limit_reached_text();

struct WatchOptions {
  std::chrono::milliseconds debounce = DEFAULT_DEBOUNCE;
  // How often settled paths are looked for; none: a quarter of the debounce time.
  std::optional<std::chrono::milliseconds> tick;
  Clock now;                    // what the debounce is measured on; empty: steady_clock
  std::size_t watch_limit = 0;  // more watches fail as at the system's limit; 0: no own limit
  std::function<void(std::string_view)> log;  // the one line about the limit; empty: stderr
  // A root that is not there (no such folder, or not a folder), or that cannot be
  // watched for any reason but the limit of watches, is waited for, as one that went
  // while watched, instead of failing the start.
  bool wait_for_root = false;
  // Folders below the root (absolute) whose drive is gone as watching starts: each is
  // watched for the drive's return. One that names no folder is passed over.
  std::vector<std::filesystem::path> unmounted;
  // Folders at or below the root (absolute), the root included, whose listing failed
  // as watching starts: each is listed again from the first tick until it reads.
  std::vector<std::filesystem::path> unreadable;
  // Whether a folder (absolute) found failing its listing is to be listed again until it
  // reads; empty: every one. The root always is.
  std::function<bool(const std::filesystem::path&)> relist;
};

class Watcher {
 public:
  // Watches `root` and every folder below it and starts the watcher's thread. Fails
  // with a text for the user when inotify cannot be had or the root cannot be watched
  // or listed.
  [[nodiscard]] static std::expected<std::unique_ptr<Watcher>, std::string> start(
      const std::filesystem::path& root, BatchHandler handler, WatchOptions options = {});

  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;
  // Stops watching and joins the thread; no batch is handed over after it returns.
  ~Watcher();

  // The number of folders watched now (for the benchmark and tests).
  [[nodiscard]] std::size_t watch_count() const;

  // Folders at or below the root (absolute) whose listing failed: each is listed again
  // from the next tick on, as WatchOptions::unreadable. One already waited for, or
  // outside the root, is passed over. Any thread.
  void await_listings(std::vector<std::filesystem::path> folders);

  struct State;

 private:
  explicit Watcher(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tavro::platform::watch
