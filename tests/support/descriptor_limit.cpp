#include "tests/support/descriptor_limit.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

namespace tavro::testing {

bool leave_free_descriptors(int free) {
  // Inherited descriptors may leave holes below the highest one, and a new descriptor
  // takes the lowest free number, so the free numbers below the limit are counted.
  std::set<int> open;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    open.insert(std::stoi(entry.path().filename().string()));
  }
  if (ec) return false;
  int counted = 0, end = 0;
  for (; counted < free; ++end) counted += open.contains(end) ? 0 : 1;
  const rlimit limit{static_cast<rlim_t>(end), static_cast<rlim_t>(end)};
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

int exit_code_short_of_descriptors(int free, const std::function<int()>& body) {
  constexpr int NO_LIMIT = 100;
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (!leave_free_descriptors(free)) ::_exit(NO_LIMIT);
    ::_exit(body());
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  const int code = WEXITSTATUS(status);
  return code == NO_LIMIT ? -1 : code;
}

}  // namespace tavro::testing
