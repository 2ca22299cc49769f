// Random bytes from the kernel's generator (getrandom), for secrets such as the
// per-start key of a model server. Thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <system_error>

namespace tavro::platform {

// Fills `out` entirely; blocks only until the kernel's pool is first initialised.
[[nodiscard]] std::expected<void, std::error_code> random_bytes(std::span<std::uint8_t> out);

}  // namespace tavro::platform
