// Version texts as the update check compares them: "1.4.0", "v1.4.0", "1.4.0-beta.2".
//
// Threads: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavro::shell {

struct ParsedVersion {
  std::optional<std::string> pre;  // the text after the first "-"
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  bool operator==(const ParsedVersion&) const = default;
};

// White space trimmed, every leading "v" dropped; then exactly three dot-separated
// unsigned 64-bit decimals (one leading "+" allowed), optionally "-" and a non-empty
// pre-release. None for anything else ("1.4", "1.4.0.1", "1.4.0.", "1.4.0-").
[[nodiscard]] std::optional<ParsedVersion> parse_version(std::string_view text);

// The next dot-separated part of a version core as a number; `core` loses that part and
// its dot. None when the part is not a number.
[[nodiscard]] std::optional<std::uint64_t> next_version_part(std::string_view& core);

// Whether `release` is newer than `running`: the numbers in order, then a release
// without pre-release beats one with; two pre-releases compare byte by byte.
[[nodiscard]] bool is_newer(const ParsedVersion& release, const ParsedVersion& running);

}  // namespace tavro::shell
