// Sizes as the status view and the diagnostic text show them, in Swedish: "999 B" below
// 1000 bytes, else one decimal with a decimal comma and kB, MB, GB or TB ("1,5 kB").
// Written with std::to_chars, so the process locale never changes the digits.
//
// Threads: any; a pure function.
#pragma once

#include <cstdint>
#include <string>

namespace tavro {

// Powers of 1000, at most four divisions: 10^15 bytes read "1000,0 TB". A value exactly
// halfway between two tenths rounds to the even tenth of its binary value.
[[nodiscard]] std::string format_bytes(std::uint64_t bytes);

}  // namespace tavro
