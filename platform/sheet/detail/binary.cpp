/*
 * Decodes UTF-16LE text into UTF-8 and unpacks RK numbers for the binary workbook readers.
 */
#include "platform/sheet/detail/binary.hpp"

namespace tavro::platform::detail {

std::optional<std::string> read_utf16(ByteView bytes, std::uint64_t offset, std::uint64_t units) {
  // Comparing the units left avoids overflow in offset + 2 * units and makes each read_le below
  // succeed.
  if (offset > bytes.size() || (bytes.size() - offset) / 2 < units) return std::nullopt;
  std::string out;
  out.reserve(static_cast<std::size_t>(units));
  for (std::uint64_t i = 0; i < units; ++i) {
    const char16_t unit = *read_le<std::uint16_t>(bytes, offset + 2 * i);
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units) {
      const char16_t low = *read_le<std::uint16_t>(bytes, offset + 2 * (i + 1));
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // For example, 0xD83D then 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        append_utf8(out, 0x10000 + ((char32_t{unit} - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    append_utf8(out, unit >= 0xD800 && unit <= 0xDFFF ? U'\uFFFD' : char32_t{unit});
  }
  return out;
}

double rk_value(std::uint32_t rk) {
  double value = 0;
  if (rk & 2) {
    // With bit 1 set, the top 30 bits are a signed integer: rk 0xA gives 2, and 0xB gives 0.02.
    value = static_cast<double>(static_cast<std::int32_t>(rk) >> 2);
  } else {
    const std::uint64_t bits = std::uint64_t{rk & 0xFFFFFFFCu} << 32;
    std::memcpy(&value, &bits, sizeof value);
  }
  return (rk & 1) ? value / 100 : value;
}

}  // namespace tavro::platform::detail
