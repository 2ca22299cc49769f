/*
 * Loops over getrandom, since a call can return fewer bytes than asked or fail with EINTR after a
 * signal; any other errno is returned as a system error.
 */
#include "platform/random/random.hpp"

#include <sys/random.h>

#include <cerrno>

namespace tavro::platform {

std::expected<void, std::error_code> random_bytes(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t n = getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::system_category()));
    }
    filled += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace tavro::platform
