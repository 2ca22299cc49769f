// Base64 with the standard alphabet and "=" padding (RFC 4648), over libsodium.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.hpp"

namespace tavro {

std::string encode_base64(ByteSpan bytes);

// Strict decoding: canonical padding, no white space, no non-zero trailing bits.
// None for anything else.
std::optional<Bytes> decode_base64(std::string_view text);

}  // namespace tavro
