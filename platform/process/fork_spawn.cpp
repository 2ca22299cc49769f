#include "platform/process/detail/fork_spawn.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>

#include "platform/process/start_thread.hpp"

namespace tavro::platform::detail {
namespace {

// Reports errno to the parent and ends the child.
[[noreturn]] void fail_child(int report_fd) {
  const int code = errno;
  (void)!::write(report_fd, &code, sizeof code);
  ::_exit(127);
}

// Only async-signal-safe calls from vfork to exec, and nothing that writes memory the
// parent reads: the child runs on the parent's memory and stack.
[[noreturn]] void run_child(const ForkSpawn& spawn, pid_t parent, int report_fd) {
  const auto fail = [report_fd] { fail_child(report_fd); };
  if (spawn.die_with_parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail();
    // The parent may have died before prctl took effect.
    if (::getppid() != parent) ::_exit(127);
  }
  if (spawn.address_space_limit != 0) {
    const rlimit limit{spawn.address_space_limit, spawn.address_space_limit};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) fail();
  }
  if (::setsid() < 0) fail();
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) (void)::sigaction(signal, &defaults, nullptr);
  sigset_t empty;
  sigemptyset(&empty);
  if (::sigprocmask(SIG_SETMASK, &empty, nullptr) != 0) fail();

  const int null_in = ::open("/dev/null", O_RDONLY);
  const int null_out = ::open("/dev/null", O_WRONLY);
  if (null_in < 0 || null_out < 0) fail();
  if (::dup2(null_in, STDIN_FILENO) < 0) fail();
  if (::dup2(spawn.stdout_fd >= 0 ? spawn.stdout_fd : null_out, STDOUT_FILENO) < 0) fail();
  if (::dup2(spawn.stderr_fd >= 0 ? spawn.stderr_fd : null_out, STDERR_FILENO) < 0) fail();
  // Everything above 2 closes at exec; the report pipe stays open until then.
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < 65536; ++fd) {
      if (fd != report_fd) (void)::close(fd);
    }
  }
  ::execve(spawn.program, spawn.argv, spawn.envp);
  fail_child(report_fd);
}

std::expected<pid_t, std::error_code> fork_and_exec(const ForkSpawn& spawn) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0)
    return std::unexpected(std::error_code(errno, std::system_category()));
  const pid_t parent = ::getpid();
  // vfork: the child borrows this process's memory until its exec instead of copying
  // its page tables, which costs milliseconds in a program as large as the desktop one.
  // Signals stay blocked until the child has put every handler back to the default, so
  // no handler of ours runs in the child on the borrowed memory.
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  const pid_t pid = ::vfork();
  if (pid == 0) run_child(spawn, parent, report[1]);
  const int fork_error = errno;
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return std::unexpected(std::error_code(fork_error, std::system_category()));
  }
  int code = 0;
  ssize_t got = 0;
  do {
    got = ::read(report[0], &code, sizeof code);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof code)) {
    // Only our own child, by its pid.
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(std::error_code(code, std::system_category()));
  }
  return pid;
}

// The fork thread: one for the whole process, fed through a queue. Its state is never
// freed, so it outlives static destruction.
struct ForkThread {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> work;

  void serve() {
    for (;;) {
      std::function<void()> next;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [this] { return !work.empty(); });
        next = std::move(work.front());
        work.pop_front();
      }
      next();
    }
  }
};

// The fork thread, started by the first call that finds none; a start that failed (this
// process's shortage) is tried again by the next call.
std::expected<ForkThread*, std::error_code> fork_thread() {
  static std::mutex starting;
  static ForkThread* running = nullptr;
  const std::lock_guard lock(starting);
  if (running != nullptr) return running;
  auto* state = new ForkThread;
  auto thread = start_thread([state] { state->serve(); });
  if (!thread) {
    delete state;
    return std::unexpected(thread.error());
  }
  thread->detach();
  running = state;
  return running;
}

}  // namespace

std::expected<pid_t, std::error_code> spawn_by_fork(const ForkSpawn& spawn) {
  if (!spawn.die_with_parent) return fork_and_exec(spawn);
  auto started = fork_thread();
  if (!started) return std::unexpected(started.error());
  ForkThread& thread = **started;
  std::packaged_task<std::expected<pid_t, std::error_code>()> task(
      [&spawn] { return fork_and_exec(spawn); });
  auto outcome = task.get_future();
  {
    std::lock_guard lock(thread.mutex);
    thread.work.emplace_back([&task] { task(); });
  }
  thread.wake.notify_one();
  return outcome.get();
}

}  // namespace tavro::platform::detail
