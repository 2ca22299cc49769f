#include "tests/support/descriptor_limit.hpp"

#include <sys/resource.h>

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

}  // namespace tavro::testing
