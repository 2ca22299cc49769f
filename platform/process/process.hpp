// Child processes: start a program with an argument vector (never a shell line),
// redirect its output, ask whether it has ended, kill it and wait for it.
//
// Used by the model servers (output to a log file), by device detection and by the PDF
// client (output to pipes, drained by PipeReader). Only the known pid of a child is
// ever waited for; nothing here reaps other children or touches SIGCHLD.
//
// Every descriptor this layer opens is close-on-exec, and a spawned child closes every
// descriptor above 2 before it runs, so no secret or pipe leaks into it.
//
// Threads: a Spawner may be used from any thread. A Child belongs to one owner at a
// time; its destructor kills the process and waits for it if it is still running.
// Spawner is the test seam: tests swap in one that fails or returns fake children.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace tavro::platform {

// An owned file descriptor, closed on destruction. -1 means none.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// How a child ended.
struct ExitStatus {
  enum class Kind { Exited, Signaled };
  Kind kind = Kind::Exited;
  int value = 0;  // the exit code, or the signal number

  // "exit code: 1", or "signal: 11 (SIGSEGV)".
  std::string describe() const;
  bool operator==(const ExitStatus&) const = default;
};

// The name of a signal ("SIGSEGV"), or "unknown" for a number without one.
std::string signal_name(int signal);

enum class ChildOutput {
  Null,        // stdout and stderr to /dev/null
  File,        // stdout and stderr both to `output_file`, created or truncated, mode 0600
  Pipes,       // stdout and stderr each to its own pipe, taken with Child::take_stdout/stderr
  StdoutPipe,  // stdout to a pipe (Child::take_stdout), stderr to /dev/null
};

struct SpawnRequest {
  std::filesystem::path program;  // run as it is, not looked up in PATH
  std::vector<std::string> args;  // the arguments after argv[0] (which is `program`)
  ChildOutput output = ChildOutput::Null;
  std::filesystem::path output_file;  // for ChildOutput::File; links are not followed
  // NAME=value entries added to the inherited environment, each replacing an inherited
  // entry of the same name.
  std::vector<std::pair<std::string, std::string>> environment;
  // The child is killed (SIGKILL) when this process ends, by a crash too, rather than
  // living on without its owner. Not for programs that should outlive us (an opener).
  bool die_with_parent = false;
  // The child's address space (RLIMIT_AS, soft and hard) in bytes, set before it runs
  // a single instruction of its program: an allocation beyond it fails in the child.
  std::optional<std::uint64_t> address_space_limit = std::nullopt;
};

class Child {
 public:
  virtual ~Child() = default;
  virtual pid_t pid() const = 0;
  // The exit status once the child has ended, none while it runs. Never blocks. After
  // a failed question the pid is no longer trusted: kill_and_wait leaves it alone.
  [[nodiscard]] virtual std::expected<std::optional<ExitStatus>, std::error_code> try_wait() = 0;
  // Sends SIGKILL (unless it has already been reaped) and waits for the child.
  // An error of either step is ignored; the status is none when waiting failed.
  virtual std::optional<ExitStatus> kill_and_wait() = 0;
  // The read ends of the pipes for ChildOutput::Pipes; empty otherwise or once taken.
  virtual UniqueFd take_stdout() = 0;
  virtual UniqueFd take_stderr() = 0;
};

class Spawner {
 public:
  virtual ~Spawner() = default;
  // Starts the child with stdin from /dev/null and output as requested. Fails with the
  // operating system's error (the program missing or not executable included).
  [[nodiscard]] virtual std::expected<std::unique_ptr<Child>, std::error_code> spawn(
      const SpawnRequest& request) = 0;
};

// The real spawner (posix_spawn; fork and exec for a child tied to this process or
// with an address-space limit). Lives for the whole program.
Spawner& system_spawner();

// The processors this process may run on (its affinity mask), at least 1. A child
// inherits the mask, so parent and child count the same.
std::size_t available_cores();

// Drains one pipe on its own thread until end of file.
//
// The owner waits with wait_until; when the deadline passes first, the thread goes on
// by itself (detached), owning its buffer, and ends once the pipe's write ends close —
// for a killed child, at once. Dropping a PipeReader never blocks.
class PipeReader {
 public:
  struct Result {
    std::string bytes;
    std::optional<std::error_code> error;  // a read error; `bytes` holds what came before
    // More than `max_bytes` came: `bytes` holds the first `max_bytes`, and the pipe was
    // closed there, so a writer still at it fails (EPIPE, or SIGPIPE) instead of
    // filling memory.
    bool over_limit = false;
  };

  // The reader of `fd` with its thread running, or the error that kept the thread from
  // starting (start_thread.hpp: EAGAIN, this process's shortage); `fd` is closed then.
  [[nodiscard]] static std::expected<PipeReader, std::error_code> start(
      UniqueFd fd, std::size_t max_bytes = SIZE_MAX);
  PipeReader(PipeReader&&) = default;
  PipeReader& operator=(PipeReader&&) = delete;
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;
  ~PipeReader();

  // Everything read until end of file, or none when `deadline` passed first. Only the
  // first call that returns a value gets the bytes; later calls give an empty result.
  std::optional<Result> wait_until(std::chrono::steady_clock::time_point deadline);
  // Whether the pipe reached its end (or a read error) by `deadline`, returning as soon
  // as it does; the bytes stay for wait_until. A child's exit closes its end, so a
  // parent waits here rather than sleeping between checks of the exit status.
  bool wait_for_end(std::chrono::steady_clock::time_point deadline);

 private:
  struct State;
  PipeReader(std::shared_ptr<State> state, std::thread thread)
      : state_(std::move(state)), thread_(std::move(thread)) {}

  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace tavro::platform
