#include "tests/support/address_space_limit.hpp"

#include <sys/resource.h>

#include <fstream>
#include <string>

namespace tavro::testing {

bool leave_free_address_space(std::uint64_t free_bytes) {
  std::ifstream status("/proc/self/status");
  std::string key;
  std::uint64_t kib = 0;
  while (status >> key) {
    if (key == "VmSize:" && status >> kib) {
      const auto bytes = static_cast<rlim_t>(kib * 1024 + free_bytes);
      const rlimit limit{bytes, bytes};
      return ::setrlimit(RLIMIT_AS, &limit) == 0;
    }
  }
  return false;
}

}  // namespace tavro::testing
