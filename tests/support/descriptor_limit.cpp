/*
 * Limits how many more files a process can open, counting the free descriptor numbers below the
 * limit. It then runs test bodies in forked children under that limit, reporting either the
 * child's exit code or text the child sends back through a pipe.
 */
#include "tests/support/descriptor_limit.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

namespace tavro::testing {

bool leave_free_descriptors(int free) {
  // Inherited descriptors may leave holes below the highest one, and a new descriptor
  // takes the lowest free number, so the free numbers below the limit are counted. The
  // listing's own descriptor is closed again after it, so it is no hole filled.
  std::set<int> open;
  DIR* listing = ::opendir("/proc/self/fd");
  if (listing == nullptr) return false;
  const int own = ::dirfd(listing);
  while (const dirent* entry = ::readdir(listing)) {
    if (entry->d_name[0] == '.') continue;
    // Names in /proc/self/fd are descriptor numbers; entries starting with '.' are the directory's
    // own entries.
    if (const int fd = std::stoi(entry->d_name); fd != own) open.insert(fd);
  }
  ::closedir(listing);
  int counted = 0, end = 0;
  // Counts upward until free unused numbers are seen. With {0,1,2,5} open and free 3, the numbers
  // 3, 4 and 6 count, so end becomes 7.
  for (; counted < free; ++end) counted += open.contains(end) ? 0 : 1;
  const rlimit limit{static_cast<rlim_t>(end), static_cast<rlim_t>(end)};
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

int exit_code_short_of_descriptors(int free, const std::function<int()>& body) {
  // Marks a failed limit setup; a body that itself returns 100 is read the same way, as -1.
  constexpr int NO_LIMIT = 100;
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (!leave_free_descriptors(free)) ::_exit(NO_LIMIT);
    ::_exit(body());
  }
  int status = 0;
  // A child killed by a signal also gives -1.
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  const int code = WEXITSTATUS(status);
  return code == NO_LIMIT ? -1 : code;
}

std::string report_from_child(std::optional<int> free, const std::function<std::string()>& body) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "(no pipe)";
  const pid_t child = ::fork();
  if (child < 0) return "(no child)";
  if (child == 0) {
    ::close(pipe_fds[0]);
    // Without a free count the body runs with no descriptor limit.
    std::string report = !free || leave_free_descriptors(*free) ? body() : "(no limit)";
    for (std::size_t written = 0; written < report.size();) {
      const ssize_t n = ::write(pipe_fds[1], report.data() + written, report.size() - written);
      // A failed write exits with 3, which the parent reports as "(child failed)".
      if (n <= 0) ::_exit(3);
      written += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string report;
  char buffer[4096];
  // Reading until EOF before waiting lets a report larger than the pipe buffer get through. EOF
  // only comes once the child exits, because the parent closed its own write end.
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) {
    report.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "(child failed)";
  }
  return report;
}

}  // namespace tavro::testing
