// Base64 with the standard alphabet and "=" padding (RFC 4648), over libsodium: one
// codec for the layers that may not share the core's helpers (the updater's key and
// signature files) and for the core, which takes it through core/base64.hpp.
//
// Threads: any; no state. Results belong to the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::platform {

[[nodiscard]] std::string encode_base64(std::span<const std::uint8_t> bytes);

// Strict decoding: canonical padding, no white space, no non-zero trailing bits; the
// empty text gives no bytes. None for anything else.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text);

}  // namespace tavro::platform
