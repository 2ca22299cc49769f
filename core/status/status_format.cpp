/*
 * Formats a byte count as text: a plain integer with " B" below 1000, otherwise divided by 1000
 * until below 1000 or at TB, and printed with one decimal and a comma.
 */
#include "core/status/status_format.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>

namespace tavro {

std::string format_bytes(std::uint64_t bytes) {
  std::array<char, 32> digits{};
  if (bytes < 1000) {
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), bytes).ptr;
    return std::string(digits.data(), end) + " B";
  }
  static constexpr std::array<std::string_view, 4> UNITS = {"kB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes) / 1000.0;
  std::size_t divisions = 1;
  // Stops at TB even when the value is still 1000 or more: 1 536 000 bytes gives "1,5 MB".
  while (value >= 1000.0 && divisions < UNITS.size()) {
    value /= 1000.0;
    ++divisions;
  }
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value,
                                 std::chars_format::fixed, 1)
                       .ptr;
  std::string text(digits.data(), end);
  std::ranges::replace(text, '.', ',');
  text += ' ';
  text += UNITS[divisions - 1];
  return text;
}

}  // namespace tavro
