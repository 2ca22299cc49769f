// Bounds-checked little-endian reads over bytes held in memory: the one way the
// compound-file reader and the legacy Office readers read binary fields. Every offset
// and length is 64-bit and checked against the bytes before use, so a hostile field
// can neither wrap an addition nor read past the end; a read that does not fit gives
// nothing.
//
// Threads: a plain view; any thread. Ownership: the cursor borrows the bytes, which must
// outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace tavro::platform {

class ByteCursor {
 public:
  ByteCursor() = default;
  explicit ByteCursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::uint64_t size() const { return bytes_.size(); }

  // True when `length` bytes from `offset` lie within the bytes.
  bool holds(std::uint64_t offset, std::uint64_t length) const {
    return offset <= bytes_.size() && length <= bytes_.size() - offset;
  }

  // The `length` bytes from `offset`, or nothing when they do not all lie within.
  std::optional<std::span<const std::uint8_t>> bytes_at(std::uint64_t offset,
                                                        std::uint64_t length) const {
    if (!holds(offset, length)) return std::nullopt;
    return bytes_.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
  }

  std::optional<std::uint8_t> u8_at(std::uint64_t offset) const {
    if (!holds(offset, 1)) return std::nullopt;
    return bytes_[static_cast<std::size_t>(offset)];
  }
  std::optional<std::uint16_t> u16_at(std::uint64_t offset) const {
    auto value = read<2>(offset);
    if (!value) return std::nullopt;
    return static_cast<std::uint16_t>(*value);
  }
  std::optional<std::uint32_t> u32_at(std::uint64_t offset) const {
    auto value = read<4>(offset);
    if (!value) return std::nullopt;
    return static_cast<std::uint32_t>(*value);
  }
  std::optional<std::uint64_t> u64_at(std::uint64_t offset) const { return read<8>(offset); }

 private:
  template <std::size_t N>
  std::optional<std::uint64_t> read(std::uint64_t offset) const {
    if (!holds(offset, N)) return std::nullopt;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < N; ++i) {
      value |= std::uint64_t{bytes_[static_cast<std::size_t>(offset) + i]} << (8 * i);
    }
    return value;
  }

  std::span<const std::uint8_t> bytes_;
};

}  // namespace tavro::platform
