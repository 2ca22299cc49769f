// Base64 with the standard alphabet and "=" padding (RFC 4648) for the core: the
// platform's codec (platform/codec/base64.hpp), the one the updater uses too.
#pragma once

#include "platform/codec/base64.hpp"

namespace tavro {

using platform::decode_base64;
using platform::encode_base64;

}  // namespace tavro
