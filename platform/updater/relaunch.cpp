/*
 * Remembers this program's path and arguments at start in a function-local static, keeps a
 * process-wide atomic flag for the relaunch request, and on the exit path replaces the process
 * through execv. remember_program must have run before exec_remembered_program, or there is
 * nothing to start and it returns at once. Before execv, every descriptor above standard error is
 * marked close-on-exec.
 */
#include "platform/updater/relaunch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace tavro::platform::updater {
namespace {

struct Remembered {
  std::string program;
  std::vector<std::string> arguments;
};

Remembered& remembered() {
  static Remembered value;
  return value;
}

std::atomic<bool> relaunch{false};

// Every descriptor above 2 close-on-exec, so the new program inherits only the standard
// streams (the window's sockets and the servers' pipes stay behind).
void close_on_exec_above_standard() {
  // This marks the descriptors rather than closing them, and ~0U reaches the highest one. Only
  // when this call fails are the descriptors walked through /proc/self/fd.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return;
  // The listing's own descriptor is skipped because it is still being read; closedir closes it.
  const int own = ::dirfd(fds);
  while (const dirent* entry = ::readdir(fds)) {
    // The entries "." and ".." give 0 from atoi, so the fd > 2 test skips them.
    const int fd = std::atoi(entry->d_name);
    if (fd > 2 && fd != own) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
  }
  ::closedir(fds);
}

}  // namespace

void remember_program(std::span<char* const> argv) {
  Remembered& value = remembered();
  std::error_code error;
  value.program = std::filesystem::read_symlink("/proc/self/exe", error).string();
  // A failed read leaves the path empty, which exec_remembered_program treats as nothing
  // remembered.
  if (error) value.program.clear();
  value.arguments.assign(argv.begin(), argv.end());
}

void request_relaunch() { relaunch = true; }
bool relaunch_requested() { return relaunch.load(); }

void exec_remembered_program() {
  const Remembered& value = remembered();
  if (value.program.empty() || value.arguments.empty()) return;
  std::vector<char*> argv;
  for (const std::string& argument : value.arguments)
    argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  close_on_exec_above_standard();
  ::execv(value.program.c_str(), argv.data());
}

}  // namespace tavro::platform::updater
