// Loopback networking helpers. Thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <system_error>

namespace tavro::platform {

// A TCP port on 127.0.0.1 that was free a moment ago: binds a listening socket to
// port 0 (backlog 128), reads the port the system chose and closes the socket. Another
// program may take the port before the caller does; that shows up as a failed start.
[[nodiscard]] std::expected<std::uint16_t, std::error_code> free_loopback_port();

}  // namespace tavro::platform
