// The byte types used for file contents and encoded images.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tavro {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

}  // namespace tavro
