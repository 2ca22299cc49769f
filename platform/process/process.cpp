/*
 * Starts child processes, watches them and drains their pipes. SystemSpawner::spawn opens the
 * requested output descriptors and turns them into file actions with signal and session
 * attributes. It then builds argv and envp and calls posix_spawn, or detail::spawn_by_fork for a
 * child tied to this process or with an address-space limit. The pid and the pipes' read ends go
 * into a SystemChild; once a status is recorded there, neither of its methods calls waitpid again.
 * PipeReader::start runs a thread that reads one descriptor into a mutex-guarded State shared with
 * the owner, who collects it with wait_until or wait_for_end.
 */
#include "platform/process/process.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "platform/process/detail/fork_spawn.hpp"
#include "platform/process/start_thread.hpp"

extern char** environ;

namespace tavro::platform {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

// Any status not from a signal is read as an exit: a child killed by SIGKILL gives {Signaled, 9},
// and one that called exit(3) gives {Exited, 3}.
ExitStatus status_from_wait(int raw) {
  if (WIFSIGNALED(raw)) return {ExitStatus::Kind::Signaled, WTERMSIG(raw)};
  return {ExitStatus::Kind::Exited, WEXITSTATUS(raw)};
}

// The file actions and attributes of one posix_spawn call, released on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool actions_ok = false;
  bool attr_ok = false;

  SpawnSetup() {
    actions_ok = posix_spawn_file_actions_init(&actions) == 0;
    attr_ok = posix_spawnattr_init(&attr) == 0;
  }
  ~SpawnSetup() {
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
    if (attr_ok) posix_spawnattr_destroy(&attr);
  }
};

// The inherited environment with `extra` added; an extra entry replaces an inherited
// one of the same name.
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    // Names match exactly, so an extra PATH drops every inherited PATH entry, duplicates included.
    // Extras are appended after the kept entries in their given order, and an extra named twice
    // appears twice.
    const bool replaced =
        std::ranges::any_of(extra, [&](const auto& pair) { return pair.first == name; });
    if (!replaced) env.emplace_back(text);
  }
  for (const auto& [name, value] : extra) env.push_back(name + "=" + value);
  return env;
}

// Owns one spawned pid and its pipes' read ends; the destructor kills and reaps a child not yet
// recorded as ended or lost.
class SystemChild final : public Child {
 public:
  SystemChild(pid_t pid, UniqueFd out, UniqueFd err)
      : pid_(pid), stdout_(std::move(out)), stderr_(std::move(err)) {}
  ~SystemChild() override { kill_and_wait(); }

  pid_t pid() const override { return pid_; }

  std::expected<std::optional<ExitStatus>, std::error_code> try_wait() override {
    if (status_) return status_;
    int raw = 0;
    pid_t got = 0;
    do {
      got = waitpid(pid_, &raw, WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      // Reaped elsewhere or not ours: the pid may already name another process.
      lost_ = true;
      return std::unexpected(last_error());
    }
    if (got == 0) return std::nullopt;
    // The status is kept because a reaped pid may be reused: both methods return it from here on
    // without calling waitpid.
    status_ = status_from_wait(raw);
    return status_;
  }

  std::optional<ExitStatus> kill_and_wait() override {
    if (status_) return status_;
    if (lost_) return std::nullopt;
    // The result of kill is not checked: a child that has exited but has not yet been reaped is
    // still collected by the waitpid below.
    kill(pid_, SIGKILL);
    int raw = 0;
    pid_t got = 0;
    do {
      got = waitpid(pid_, &raw, 0);
    } while (got < 0 && errno == EINTR);
    if (got == pid_) {
      status_ = status_from_wait(raw);
    } else {
      // Already reaped elsewhere or not our child: never try again.
      status_ = ExitStatus{ExitStatus::Kind::Signaled, SIGKILL};
      return std::nullopt;
    }
    return status_;
  }

  UniqueFd take_stdout() override { return std::move(stdout_); }
  UniqueFd take_stderr() override { return std::move(stderr_); }

 private:
  pid_t pid_;
  std::optional<ExitStatus> status_;
  bool lost_ = false;
  UniqueFd stdout_;
  UniqueFd stderr_;
};

class SystemSpawner final : public Spawner {
 public:
  std::expected<std::unique_ptr<Child>, std::error_code> spawn(
      const SpawnRequest& request) override {
    SpawnSetup setup;
    if (!setup.actions_ok || !setup.attr_ok) return std::unexpected(last_error());

    // Output descriptors are opened here, in the parent, so that their errors come
    // back as ours and the log's mode is ours to choose.
    UniqueFd file;
    // A stream whose descriptor stays -1 gets /dev/null from the file actions below; the read ends
    // go to the SystemChild, and the rest close when spawn returns.
    UniqueFd out_read, out_write, err_read, err_write;
    int out_fd = -1;
    int err_fd = -1;
    switch (request.output) {
      case ChildOutput::Null: break;
      case ChildOutput::File: {
        file.reset(open(request.output_file.c_str(),
                        O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file) return std::unexpected(last_error());
        // An older log may carry a wider mode; the key's owner reads the log too.
        if (fchmod(file.get(), 0600) != 0) return std::unexpected(last_error());
        // Both streams share one open file and its offset, so stdout and stderr output interleave
        // in it in the order the child writes them.
        out_fd = err_fd = file.get();
        break;
      }
      case ChildOutput::Pipes: {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(last_error());
        out_read.reset(fds[0]);
        out_write.reset(fds[1]);
        if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(last_error());
        err_read.reset(fds[0]);
        err_write.reset(fds[1]);
        out_fd = out_write.get();
        err_fd = err_write.get();
        break;
      }
      case ChildOutput::StdoutPipe: {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(last_error());
        out_read.reset(fds[0]);
        out_write.reset(fds[1]);
        out_fd = out_write.get();
        break;
      }
    }

    int rc =
        posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // out_fd is negative only for Null: stdout opens /dev/null and stderr becomes a copy of it.
    if (rc == 0 && out_fd < 0) {
      rc =
          posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
      if (rc == 0) {
        rc = posix_spawn_file_actions_adddup2(&setup.actions, STDOUT_FILENO, STDERR_FILENO);
      }
    } else if (rc == 0) {
      // dup2 clears close-on-exec on the target only.
      rc = posix_spawn_file_actions_adddup2(&setup.actions, out_fd, STDOUT_FILENO);
      if (rc == 0 && err_fd < 0) {
        rc = posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY,
                                              0);
      } else if (rc == 0) {
        rc = posix_spawn_file_actions_adddup2(&setup.actions, err_fd, STDERR_FILENO);
      }
    }
    // Descriptors that another thread opened without O_CLOEXEC must not leak either.
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

    // The child starts with no signal blocked and every signal at its default action, whatever
    // this process blocks or handles, and POSIX_SPAWN_SETSID gives it a session and process group
    // of its own.
    sigset_t empty;
    sigemptyset(&empty);
    sigset_t defaults;
    sigfillset(&defaults);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&setup.attr, &empty);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&setup.attr, &defaults);
    if (rc == 0) {
      rc = posix_spawnattr_setflags(
          &setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
    }
    // The posix_spawn functions return an error number instead of setting errno, so rc itself
    // becomes the error.
    if (rc != 0) return std::unexpected(std::error_code(rc, std::system_category()));

    // strings owns the text argv points into and is not changed afterwards, so the pointers stay
    // valid through the spawn call.
    std::vector<std::string> strings;
    strings.reserve(request.args.size() + 1);
    strings.push_back(request.program.string());
    strings.insert(strings.end(), request.args.begin(), request.args.end());
    std::vector<char*> argv;
    argv.reserve(strings.size() + 1);
    for (auto& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_strings = child_environment(request.environment);
    std::vector<char*> envp;
    envp.reserve(env_strings.size() + 1);
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    // These two options are handled by spawn_by_fork, which receives the raw descriptors rather
    // than setup's file actions and attributes.
    if (request.die_with_parent || request.address_space_limit) {
      auto forked = detail::spawn_by_fork({.program = request.program.c_str(),
                                           .argv = argv.data(),
                                           .envp = envp.data(),
                                           .stdout_fd = out_fd,
                                           .stderr_fd = err_fd,
                                           .die_with_parent = request.die_with_parent,
                                           .address_space_limit =
                                               request.address_space_limit.value_or(0)});
      if (!forked) return std::unexpected(forked.error());
      return std::make_unique<SystemChild>(*forked, std::move(out_read), std::move(err_read));
    }
    rc = posix_spawn(&pid, request.program.c_str(), &setup.actions, &setup.attr, argv.data(),
                     envp.data());
    if (rc != 0) return std::unexpected(std::error_code(rc, std::system_category()));
    // The parent's copies of the write ends and the log close here, so a reader sees
    // end of file as soon as the child is gone.
    return std::make_unique<SystemChild>(pid, std::move(out_read), std::move(err_read));
  }
};

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::string signal_name(int signal) {
  const char* abbrev = sigabbrev_np(signal);
  if (abbrev == nullptr) return "unknown";
  return std::string("SIG") + abbrev;
}

std::string ExitStatus::describe() const {
  if (kind == Kind::Signaled) {
    return "signal: " + std::to_string(value) + " (" + signal_name(value) + ")";
  }
  return "exit code: " + std::to_string(value);
}

// Reads the calling thread's mask (pid 0); when that fails or counts nothing, hardware_concurrency
// is used, and a 0 from it becomes 1.
std::size_t available_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<std::size_t>(count);
  }
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware > 0 ? hardware : 1;
}

Spawner& system_spawner() {
  static SystemSpawner spawner;
  return spawner;
}

struct PipeReader::State {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  bool taken = false;
  Result result;
};

std::expected<PipeReader, std::error_code> PipeReader::start(UniqueFd fd, std::size_t max_bytes) {
  // The lambda holds its own shared_ptr, so the state outlives a PipeReader that is dropped while
  // the thread still reads.
  auto state = std::make_shared<State>();
  auto thread = start_thread([state, fd = std::move(fd), max_bytes]() mutable {
    std::string bytes;
    std::optional<std::error_code> error;
    bool over_limit = false;
    char buffer[8192];
    for (;;) {
      const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
      if (n > 0) {
        const auto got = static_cast<std::size_t>(n);
        // bytes never exceeds max_bytes, so the subtraction cannot wrap. For example, max_bytes 10
        // with 6 held and 8 read keeps 4 and stops. A read that exactly fills the limit is kept,
        // and reading goes on until another byte arrives.
        if (got > max_bytes - bytes.size()) {
          bytes.append(buffer, max_bytes - bytes.size());
          over_limit = true;
          break;
        }
        bytes.append(buffer, got);
      } else if (n == 0) {
        break;
      } else if (errno != EINTR) {
        error = last_error();
        break;
      }
    }
    // The read end closes before done is published, so by the time a waiter sees done, a writer
    // past the limit already finds the pipe closed.
    fd.reset();
    std::lock_guard lock(state->mutex);
    state->result.bytes = std::move(bytes);
    state->result.error = error;
    state->result.over_limit = over_limit;
    state->done = true;
    state->done_cv.notify_all();
  });
  if (!thread) return std::unexpected(thread.error());
  return PipeReader(std::move(state), std::move(*thread));
}

PipeReader::~PipeReader() {
  if (!thread_.joinable()) return;
  bool done = false;
  {
    std::lock_guard lock(state_->mutex);
    done = state_->done;
  }
  // done was set by the thread, so join waits only for it to leave the lambda; otherwise detaching
  // keeps this destructor from blocking.
  if (done) {
    thread_.join();
  } else {
    thread_.detach();  // the thread keeps the state alive and ends at end of file
  }
}

std::optional<PipeReader::Result> PipeReader::wait_until(
    std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(state_->mutex);
  // The predicate covers spurious wake-ups and is checked once more at the deadline, so a result
  // published just in time is still returned.
  if (!state_->done_cv.wait_until(lock, deadline, [&] { return state_->done; })) {
    return std::nullopt;
  }
  // Only the first successful call gets the moved result; later ones get an empty Result with no
  // error and over_limit false.
  if (state_->taken) return Result{};
  state_->taken = true;
  return std::move(state_->result);
}

bool PipeReader::wait_for_end(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(state_->mutex);
  return state_->done_cv.wait_until(lock, deadline, [&] { return state_->done; });
}

}  // namespace tavro::platform
