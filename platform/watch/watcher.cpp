// The watcher's thread. Sections: the watch table (adding folders, synthetic changes,
// removing folders); reading events; the loop with its ticks; start and stop.
#include "platform/watch/watcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <expected>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "platform/errors/error_text.hpp"
#include "platform/fs/directory.hpp"
#include "platform/fs/file.hpp"
#include "platform/process/start_thread.hpp"
#include "platform/watch/debouncer.hpp"

namespace tavro::platform::watch {
namespace {

// A folder whose listing keeps failing for its drive is listed again after 1, 2, then
// every 4 ticks (2 s by default): a large folder failing far in is read up to its
// failure each time, on the thread that also hands over the changes.
constexpr int MAX_RELIST_TICKS = 4;

// Changes only: no IN_ACCESS, IN_OPEN or IN_CLOSE_NOWRITE, so reading never counts.
constexpr std::uint32_t CHANGE_MASK = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE |
                                      IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                      IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;
constexpr std::uint32_t SELF_GONE = IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The system's limit named, with its value when it can be read: "systemets gräns för
// bevakade mappar är nådd (fs.inotify.max_user_watches = 8192)".
std::string limit_text(std::string_view what, std::string_view setting) {
  std::string text = "systemets gräns för " + std::string(what) + " är nådd (fs.inotify." +
                     std::string(setting);
  std::ifstream file("/proc/sys/fs/inotify/" + std::string(setting));
  if (long long value = 0; file >> value) text += " = " + std::to_string(value);
  return text + ")";
}

// A folder's identity: what tells the folder watched from another one at the same path.
struct FolderId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FolderId&) const = default;
};

// The folder `path` names now; none when there is none (nothing there, or not a
// folder). The root's link is followed, as its own watch does; the folders below it are
// watched without following theirs. The errno when the look itself failed (this process
// short of memory, the path's rights or drive): that tells nothing of what is there.
std::expected<std::optional<FolderId>, int> folder_id(const std::string& path,
                                                      bool follow = true) {
  struct stat st {};
  const int got = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (got != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    return std::unexpected(errno);
  }
  if (!S_ISDIR(st.st_mode)) return std::nullopt;
  return FolderId{st.st_dev, st.st_ino};
}

// The given folders that lie below `top` (or are `top`, with `with_top`), as the watch
// table spells paths.
std::vector<std::string> below_root(const std::string& top,
                                    const std::vector<std::filesystem::path>& folders,
                                    bool with_top = false) {
  std::vector<std::string> paths;
  for (const auto& folder : folders) {
    std::string path = folder.lexically_normal().native();
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    if ((path.size() > top.size() && path.starts_with(top) &&
         (top == "/" || path[top.size()] == '/')) ||
        (with_top && path == top)) {
      paths.push_back(std::move(path));
    }
  }
  return paths;
}

std::string join(const std::string& dir, std::string_view name) {
  std::string path;
  path.reserve(dir.size() + 1 + name.size());
  path.append(dir);
  if (path.empty() || path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
}

}  // namespace

struct Watcher::State {
  State(std::filesystem::path root_in, BatchHandler handler_in, WatchOptions options_in, Fd in,
        Fd stop_in)
      : root(std::move(root_in)),
        handler(std::move(handler_in)),
        options(std::move(options_in)),
        inotify(std::move(in)),
        stop(std::move(stop_in)),
        debouncer(options.debounce) {}

  // Constant after start.
  const std::filesystem::path root;
  const BatchHandler handler;
  const WatchOptions options;
  const Fd inotify;
  const Fd stop;  // an eventfd; readable once the watcher is dropped

  // The watcher's thread only (and start(), before the thread runs).
  Debouncer debouncer;
  std::unordered_map<int, std::string> folders;  // watch descriptor -> absolute path
  int root_wd = -1;
  bool root_gone = false;
  std::optional<FolderId> root_id;  // the folder the root's watch is on
  // Folders below the root whose file system was unmounted, each with the folder its path
  // named once that had gone (the mount point left behind): a drive plugged in there again
  // names another, and is watched again as the root is.
  std::unordered_map<std::string, FolderId> unmounted;
  // Those same folders while the root is gone (and at a start that waits for it): what
  // their paths name is looked at once the root is back.
  std::vector<std::string> unmounted_to_find;
  // Those whose look failed (not for their absence): looked at again at every tick.
  std::vector<std::string> unmounted_unlooked;
  // Folders at or below the root whose listing failed for their drive, listed again until
  // they read to their end (MAX_RELIST_TICKS). Kept while the root is gone.
  struct Relist {
    int every = 1;  // ticks between two listings
    int left = 0;   // ticks to pass before the next
  };
  std::map<std::string, Relist> unlisted;
  bool limit_logged = false;
  std::vector<std::string> errors;  // waiting for the next tick

  std::atomic<std::size_t> watched{0};  // folders.size(), for other threads
  std::thread thread;

  // Any thread: folders the caller names as failing their listing, taken at the next tick.
  std::mutex asked_mutex;
  std::vector<std::filesystem::path> asked;  // guarded by asked_mutex

  std::chrono::steady_clock::time_point now() const {
    return options.now ? options.now() : std::chrono::steady_clock::now();
  }

  // ---- The watch table --------------------------------------------------------------------

  // Watches one folder; the errno why it cannot be watched (gone, not a folder, a link,
  // the limit reached), or 0.
  int add_folder(const std::string& path, bool is_root) {
    int wd = -1;
    int error = ENOSPC;
    if (options.watch_limit == 0 || folders.size() < options.watch_limit) {
      wd = ::inotify_add_watch(inotify.get(), path.c_str(),
                               CHANGE_MASK | (is_root ? 0u : std::uint32_t{IN_DONT_FOLLOW}));
      error = errno;
    }
    if (wd < 0) {
      if (error == ENOSPC && !limit_logged) {
        limit_logged = true;
        log(WATCH_LIMIT_TEXT);
      }
      return error;
    }
    folders[wd] = path;  // a folder met again (a bind mount) keeps one watch
    if (is_root) {
      root_wd = wd;
      // A look that fails leaves the folder unknown: the next look that succeeds names it.
      const auto id = folder_id(path);
      root_id = id ? *id : std::nullopt;
    }
    watched.store(folders.size());
    return 0;
  }

  void log(std::string_view line) const {
    if (options.log) {
      options.log(line);
    } else {
      std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    }
  }

  // Watches every folder below `top` (already watched), listed without following links;
  // with `synthetic`, every entry found counts as changed now. Iterative, so a deep tree
  // needs neither a deep stack nor a descriptor per level.
  void add_below(const std::string& top, bool synthetic) {
    std::vector<std::string> pending{top};
    while (!pending.empty()) {
      const std::string folder = std::move(pending.back());
      pending.pop_back();
      auto dir = open_folder(folder, folder == top && top == root.native());
      if (!dir) {
        // Gone meanwhile, or unreadable: nothing to watch below it, for now.
        if (not_read_for_now(dir.error())) await_listing(folder);
        continue;
      }
      while (auto entry = dir->next()) {
        std::string path = join(folder, entry->name);
        if (synthetic) debouncer.touch(path, now());
        if (entry->kind == EntryKind::Directory && add_folder(path, false) == 0) {
          pending.push_back(std::move(path));
        }
      }
      if (not_read_for_now(dir->error())) await_listing(folder);
    }
  }

  // A listing that failed for the folder (its drive, its rights) or for this process
  // (short of descriptors or memory, which passes): either way what it holds is not
  // known yet, and it is listed again until it reads.
  static bool not_read_for_now(const std::error_code& error) {
    return is_unreadable_error(error) || is_shortage_error(error);
  }

  // A folder whose listing failed, listed again until it reads, unless the caller wants
  // nothing of it.
  void await_listing(const std::string& folder) {
    if (folder != root.native() && options.relist && !options.relist(folder)) return;
    unlisted.try_emplace(folder);
  }

  // Whether `path` lists to its end. A folder that is gone counts: the rescan its return
  // brings finds it gone.
  bool lists_whole(const std::string& path) const {
    auto dir = open_folder(path, path == root.native());
    if (!dir) return !not_read_for_now(dir.error());
    while (dir->next()) {
    }
    return !not_read_for_now(dir->error());
  }

  void take_asked() {
    std::vector<std::filesystem::path> taken;
    {
      const std::lock_guard lock(asked_mutex);
      taken.swap(asked);
    }
    for (const auto& path : below_root(root.native(), taken, /*with_top=*/true)) {
      await_listing(path);
    }
  }

  // A folder whose drive failed its listing reads again: watched with everything below
  // it that the failure hid, and one error brings the rescan that finds its documents
  // back. Nothing counts as changed: that rescan reads the whole folder anyway.
  void relist_unreadable() {
    std::vector<std::string> back;
    for (auto& [path, relist] : unlisted) {
      if (relist.left > 0) {
        --relist.left;
      } else if (lists_whole(path)) {
        back.push_back(path);
      } else {
        relist.every = std::min(relist.every * 2, MAX_RELIST_TICKS);
        relist.left = relist.every - 1;
      }
    }
    for (const std::string& path : back) {
      unlisted.erase(path);
      if (path == root.native()) {
        add_below(path, false);
      } else if (add_folder(path, false) == 0) {
        add_below(path, false);
      }
      errors.emplace_back(LISTING_BACK_TEXT);
    }
  }

  // Lists `path`: the root as the system opens it, any other folder by its parent and
  // without following a link in its own name.
  std::expected<Directory, std::error_code> open_folder(const std::string& path,
                                                        bool is_root) const {
    if (is_root) return Directory::open(path);
    const std::filesystem::path p(path);
    auto parent = Directory::open(p.parent_path());
    if (!parent) return std::unexpected(parent.error());
    return parent->open_subfolder(p.filename().native());
  }

  // A folder created or moved in: watched with everything below it.
  void add_tree(const std::string& path) {
    if (add_folder(path, false) == 0) add_below(path, true);
  }

  // A folder moved out (or away under a new name, which arrives as a new folder): its
  // watches and those below it go, so its later events are not taken for the root's.
  void remove_tree(const std::string& path) {
    const std::string prefix = path + '/';
    for (auto it = folders.begin(); it != folders.end();) {
      if (it->first != root_wd && (it->second == path || it->second.starts_with(prefix))) {
        ::inotify_rm_watch(inotify.get(), it->first);
        it = folders.erase(it);
      } else {
        ++it;
      }
    }
    std::erase_if(unmounted, [&](const auto& entry) {
      return entry.first == path || entry.first.starts_with(prefix);
    });
    watched.store(folders.size());
  }

  // The drives below the root that are away stay known: watching the root afresh lists
  // only what is mounted.
  void remove_all() {
    for (const auto& [wd, path] : folders) ::inotify_rm_watch(inotify.get(), wd);
    folders.clear();
    root_wd = -1;
    watched.store(0);
  }

  // Notes folders below the root whose drive is gone, each with the folder its path names
  // now, the mount point left behind. One whose path names a folder on another device
  // than its parent's has its drive back already: it was listed with the root, and one
  // error brings the rescan that finds it. One whose path names nothing may lie on the
  // root's own drive, away too: it is asked for again when the root is watched afresh.
  void note_unmounted(const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
      const auto left = folder_id(path, false);
      const auto parent = folder_id(std::filesystem::path(path).parent_path().native(), false);
      if (!left || (*left && !parent)) {
        // Not looked at: what it names is asked again at the next tick.
        unmounted_unlooked.push_back(path);
        continue;
      }
      if (!*left) {
        unmounted_to_find.push_back(path);
        continue;
      }
      if (*parent && (*parent)->device != (*left)->device) {
        errors.emplace_back(DRIVE_BACK_TEXT);
        continue;
      }
      unmounted[path] = **left;
    }
  }

  // Looked at every tick. The root's path names no folder, or cannot be followed (a
  // folder above it renamed, removed or made unreadable): the root is gone, one error
  // batch says so, and it is looked for as one deleted. The root's path names a folder
  // other than the one watched: made again after it was deleted or moved away, brought
  // back by a folder above it renamed back or readable again, or a file system mounted
  // on it (again). Watching starts over
  // on what the path names now, everything in it counting as changed, and one error
  // says that changes may have been missed meanwhile.
  void rewatch_root_if_back() {
    const auto look = folder_id(root.native());
    if (!look || !*look) {
      // The root's own watch hears nothing of a folder above it renamed, removed or made
      // unreadable, nor of the root replaced by a file: its path no longer leads to the
      // folder watched, which is the root gone as much as one deleted. A look this process
      // lacked the memory for says nothing; the next tick looks again.
      if (!root_gone && (look || !is_shortage_error(look.error()))) on_root_gone();
      return;
    }
    const std::optional<FolderId> now_there = *look;
    if (!root_gone && !root_id) {
      // Watched while its look failed: this is the folder the watch is on.
      root_id = now_there;
      return;
    }
    if (!root_gone && now_there == root_id) return;
    remove_all();
    ask_again_for_unmounted();
    if (add_folder(root.native(), true) != 0) {
      root_gone = true;
      return;
    }
    root_gone = false;
    errors.emplace_back(ROOT_BACK_TEXT);
    add_below(root.native(), true);
    note_unmounted(std::exchange(unmounted_to_find, {}));
  }

  // A drive below the root plugged in again where it was unmounted: watched with all it
  // holds, which counts as changed. A mount point that is gone, or that names another
  // folder than a drive (made anew), is forgotten; the events of its parent tell of it.
  void rewatch_drives_back() {
    note_unmounted(std::exchange(unmounted_unlooked, {}));
    for (auto it = unmounted.begin(); it != unmounted.end();) {
      const auto look = folder_id(it->first, false);
      if (!look || (*look && **look == it->second)) {
        // Still the mount point left behind, or not looked at: asked again next tick.
        ++it;
        continue;
      }
      const std::optional<FolderId> now_there = *look;
      if (now_there && now_there->device != it->second.device) {
        add_tree(it->first);
        errors.emplace_back(DRIVE_BACK_TEXT);
      }
      it = unmounted.erase(it);
    }
  }

  void on_root_gone() {
    if (root_gone) return;
    root_gone = true;
    errors.emplace_back(ROOT_GONE_TEXT);
    // Watches below a moved root would report paths that are no longer under it.
    remove_all();
    ask_again_for_unmounted();
  }

  // The mount points left behind may have gone with the root, or another folder may
  // stand at the root's path: what they name is asked again once the root is watched.
  void ask_again_for_unmounted() {
    for (const auto& [path, left] : unmounted) unmounted_to_find.push_back(path);
    unmounted.clear();
    for (auto& path : std::exchange(unmounted_unlooked, {})) {
      unmounted_to_find.push_back(std::move(path));
    }
  }

  // ---- Reading events ------------------------------------------------------------------

  // Reads every queued event; false when reading failed for good.
  bool read_events() {
    alignas(inotify_event) char buffer[64 * 1024];
    bool overflowed = false;
    for (;;) {
      const ssize_t n = ::read(inotify.get(), buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) break;
        return false;
      }
      if (n == 0) break;
      for (ssize_t pos = 0; pos < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + pos);
        pos += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if ((event->mask & IN_Q_OVERFLOW) != 0) {
          overflowed = true;
          continue;
        }
        on_event(*event);
      }
    }
    if (overflowed && !root_gone) {
      errors.emplace_back(OVERFLOW_TEXT);
      // Lost events may have been folders made, moved or removed: watch everything afresh.
      remove_all();
      if (add_folder(root.native(), true) != 0) {
        on_root_gone();
      } else {
        add_below(root.native(), false);
      }
    }
    return true;
  }

  void on_event(const inotify_event& event) {
    const auto it = folders.find(event.wd);
    if (it == folders.end()) return;  // a watch already removed
    const bool is_root = event.wd == root_wd;
    if ((event.mask & IN_IGNORED) != 0) {
      folders.erase(it);
      watched.store(folders.size());
      if (is_root) on_root_gone();
      return;
    }
    if ((event.mask & IN_UNMOUNT) != 0 && !is_root) {
      // Its watches end with the file system, and nothing else tells of it: no event
      // comes from the folder it was mounted in. What its path names now is the mount
      // point; folders inside the drive name nothing.
      if (const auto left = folder_id(it->second, false); !left) {
        // What is left there could not be looked at: asked again at the next tick.
        unmounted_unlooked.push_back(it->second);
        errors.emplace_back(DRIVE_GONE_TEXT);
      } else if (*left) {
        unmounted[it->second] = **left;
        errors.emplace_back(DRIVE_GONE_TEXT);
      }
    }
    if ((event.mask & SELF_GONE) != 0) {
      // Another folder's own end is reported by its parent's event too.
      if (is_root) on_root_gone();
      return;
    }
    const std::string name(event.name, event.len == 0 ? 0 : ::strnlen(event.name, event.len));
    std::string path = name.empty() ? it->second : join(it->second, name);
    debouncer.touch(path, now());
    if ((event.mask & IN_ISDIR) == 0 || name.empty()) return;
    if ((event.mask & (IN_CREATE | IN_MOVED_TO)) != 0) add_tree(path);
    if ((event.mask & IN_MOVED_FROM) != 0) remove_tree(path);
  }

  // ---- The loop ------------------------------------------------------------------------

  void deliver(const Batch& batch) const {
    try {
      handler(batch);
    } catch (...) {
      // A handler that throws loses its batch, not the watcher.
    }
  }

  void tick() {
    take_asked();
    rewatch_root_if_back();
    if (!root_gone) {
      rewatch_drives_back();
      relist_unreadable();
    }
    if (!errors.empty()) deliver(WatchErrors{std::exchange(errors, {})});
    auto settled = debouncer.take_settled(now());
    if (settled.empty()) return;
    ChangedPaths changed;
    changed.paths.reserve(settled.size());
    for (auto& path : settled) changed.paths.emplace_back(std::move(path));
    deliver(changed);
  }

  void run() {
    using std::chrono::steady_clock;
    auto tick_every = options.tick.value_or(options.debounce / 4);
    // A debounce too short for a quarter of it to be a tick still needs ticks to settle.
    if (tick_every <= std::chrono::milliseconds::zero() && options.debounce.count() > 0) {
      tick_every = std::chrono::milliseconds(1);
    }
    const bool ticking = tick_every > std::chrono::milliseconds::zero();
    auto next_tick = steady_clock::now() + tick_every;
    bool reading = true;
    for (;;) {
      int timeout = -1;  // without ticks: until something happens
      if (ticking) {
        const auto wait =
            std::chrono::ceil<std::chrono::milliseconds>(next_tick - steady_clock::now());
        timeout = static_cast<int>(std::max<std::int64_t>(wait.count(), 0));
      }
      pollfd fds[2] = {{stop.get(), POLLIN, 0}, {inotify.get(), POLLIN, 0}};
      const int ready = ::poll(fds, reading ? 2 : 1, timeout);
      if (ready < 0 && errno != EINTR) return;
      if (ready > 0 && (fds[0].revents & POLLIN) != 0) return;
      if (ready > 0 && reading && (fds[1].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
        reading = read_events();
      }
      if (!ticking) {
        tick();
      } else if (steady_clock::now() >= next_tick) {
        tick();
        next_tick = steady_clock::now() + tick_every;
      }
    }
  }
};

std::string watch_limit_reached_text() { return limit_text("bevakade mappar", "max_user_watches"); }

Watcher::Watcher(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::expected<std::unique_ptr<Watcher>, std::string> Watcher::start(
    const std::filesystem::path& root, BatchHandler handler, WatchOptions options) {
  const auto failure = [&root](std::string_view what, const std::string& why) {
    return std::unexpected(std::string(what) + " " + root.string() + ": " + why);
  };
  Fd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (inotify.get() < 0) {
    // EMFILE here is the per-user limit of inotify instances, not of open files.
    return failure("kan inte starta mappbevakningen för",
                   errno == EMFILE ? limit_text("mappbevakningar", "max_user_instances")
                                   : error_text(errno));
  }
  Fd stop(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (stop.get() < 0) return failure("kan inte starta mappbevakningen för", error_text(errno));

  // Paths are joined by text below: the root without a trailing '/'.
  std::string top = root.lexically_normal().native();
  if (top.size() > 1 && top.back() == '/') top.pop_back();
  auto state = std::make_unique<State>(top, std::move(handler), std::move(options),
                                       std::move(inotify), std::move(stop));
  for (const auto& path : below_root(top, state->options.unreadable, /*with_top=*/true)) {
    state->await_listing(path);
  }
  if (const int error = state->add_folder(top, true); error == 0) {
    // The root must be listable, or nothing below it is ever watched; one that cannot be
    // read (its drive, its rights) is listed again until it reads, for its return.
    if (auto dir = Directory::open(top); !dir && !is_unreadable_error(dir.error())) {
      return failure("kan inte läsa", error_text(dir.error()));
    }
    state->add_below(top, false);
    state->note_unmounted(below_root(top, state->options.unmounted));
  } else if (options.wait_for_root && error != ENOSPC) {
    // Looked for at every tick, as a root that went while watched.
    state->root_gone = true;
    state->unmounted_to_find = below_root(top, state->options.unmounted);
  } else {
    // ENOSPC from inotify is its limit of watches, not a full disk.
    return failure("kan inte bevaka",
                   error == ENOSPC ? watch_limit_reached_text() : error_text(error));
  }

  State* running = state.get();
  auto thread = start_thread([running] { running->run(); });
  if (!thread) {
    return failure("kan inte starta mappbevakningen för", start_error_text(thread.error().value()));
  }
  state->thread = std::move(*thread);
  return std::unique_ptr<Watcher>(new Watcher(std::move(state)));
}

Watcher::~Watcher() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(state_->stop.get(), &one, sizeof one);
  if (state_->thread.get_id() == std::this_thread::get_id()) {
    // Dropped from its own handler, against the contract: end without waiting for itself.
    state_->thread.detach();
    [[maybe_unused]] auto* leaked = state_.release();
    return;
  }
  state_->thread.join();
}

std::size_t Watcher::watch_count() const { return state_->watched.load(); }

void Watcher::await_listings(std::vector<std::filesystem::path> folders) {
  const std::lock_guard lock(state_->asked_mutex);
  for (auto& folder : folders) state_->asked.push_back(std::move(folder));
}

}  // namespace tavro::platform::watch
