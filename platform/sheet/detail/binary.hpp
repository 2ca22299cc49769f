// Bounds-checked little-endian reads over a byte span and UTF-16LE text, for the binary
// formats (XLSB, XLS). Every read that would pass the end gives none.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>

#include "platform/text/utf8.hpp"

namespace tavro::platform::detail {

using ByteView = std::span<const std::uint8_t>;

template <class T>
[[nodiscard]] std::optional<T> read_le(ByteView bytes, std::uint64_t offset) {
  if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return std::nullopt;
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    value = static_cast<T>(value | static_cast<T>(static_cast<T>(bytes[offset + i]) << (8 * i)));
  }
  return value;
}

[[nodiscard]] inline std::optional<double> read_double(ByteView bytes, std::uint64_t offset) {
  const auto bits = read_le<std::uint64_t>(bytes, offset);
  if (!bits) return std::nullopt;
  double value = 0;
  std::memcpy(&value, &*bits, sizeof value);
  return value;
}

// `units` UTF-16LE code units at `offset` as UTF-8, unpaired surrogates as U+FFFD; none
// when they pass the end.
[[nodiscard]] std::optional<std::string> read_utf16(ByteView bytes, std::uint64_t offset,
                                                    std::uint64_t units);

// An RK number: a 30-bit integer or the top of a double, maybe divided by 100.
[[nodiscard]] double rk_value(std::uint32_t rk);

}  // namespace tavro::platform::detail
