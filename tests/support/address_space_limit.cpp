/*
 * Caps a process's mappable memory at its current virtual size, read from the VmSize line of
 * /proc/self/status, plus a margin. A second function runs a test body in a forked child under
 * that cap and a processor-time cap, and reads the result from the child's exit status.
 */
#include "tests/support/address_space_limit.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace tavro::testing {

bool leave_free_address_space(std::uint64_t free_bytes) {
  std::ifstream status("/proc/self/status");
  std::string key;
  std::uint64_t kib = 0;
  while (status >> key) {
    if (key == "VmSize:" && status >> kib) {
      // VmSize is given in KiB, so 200000 kB with free_bytes of 64 MiB gives a limit of 204800000
      // + 67108864 bytes, set as both soft and hard limit.
      const auto bytes = static_cast<rlim_t>(kib * 1024 + free_bytes);
      const rlimit limit{bytes, bytes};
      return ::setrlimit(RLIMIT_AS, &limit) == 0;
    }
  }
  // Reached when the status file holds no VmSize line, or its value is not a number.
  return false;
}

bool passes_in_capped_child(std::uint64_t free_bytes, unsigned cpu_seconds,
                            const std::function<bool()>& body) {
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    const rlimit cpu{cpu_seconds, cpu_seconds};
    // Exit code 2 marks a failed setup, and the parent sees it as failure just like a failing
    // body.
    if (::setrlimit(RLIMIT_CPU, &cpu) != 0 || !leave_free_address_space(free_bytes)) ::_exit(2);
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace tavro::testing
