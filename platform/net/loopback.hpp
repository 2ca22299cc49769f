// Loopback networking helpers. Thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <system_error>

namespace tavro::platform {

// A listening TCP socket on 127.0.0.1: its descriptor (close-on-exec; the caller closes
// it) and the port it is bound to.
struct LoopbackListener {
  int fd = -1;
  std::uint16_t port = 0;
};

// Listens on 127.0.0.1 at `port`, or at one the system picks when it is 0. With
// `reuse_address` a port just left by an earlier run may be taken again at once.
[[nodiscard]] std::expected<LoopbackListener, std::error_code> listen_on_loopback(
    std::uint16_t port = 0, int backlog = 16, bool reuse_address = false);

// A TCP port on 127.0.0.1 that was free a moment ago: binds a listening socket to
// port 0 (backlog 128), reads the port the system chose and closes the socket. Another
// program may take the port before the caller does; that shows up as a failed start.
[[nodiscard]] std::expected<std::uint16_t, std::error_code> free_loopback_port();

}  // namespace tavro::platform
