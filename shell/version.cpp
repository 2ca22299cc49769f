/*
 * Parses version texts and orders two of them for the update check. parse_version trims the text,
 * drops leading "v"s, splits off a pre-release at the first "-", and requires exactly two dots.
 * next_version_part then reads each part as a number and consumes it from the view. is_newer
 * compares the three numbers in order, then the pre-releases.
 */
#include "shell/version.hpp"

#include <algorithm>
#include <charconv>

#include "core/unicode.hpp"

namespace tavro::shell {

std::optional<std::uint64_t> next_version_part(std::string_view& core) {
  const auto dot = core.find('.');
  std::string_view part = core.substr(0, dot);
  // After the last part the view is left empty.
  core = dot == std::string_view::npos ? std::string_view() : core.substr(dot + 1);
  // from_chars does not accept a sign, so one "+" is removed first: "+3" reads as 3.
  if (part.starts_with('+')) part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
  // Trailing characters fail the part ("3a"), and so does a value above the 64-bit range.
  if (error != std::errc() || end != part.data() + part.size()) return std::nullopt;
  return value;
}

std::optional<ParsedVersion> parse_version(std::string_view text) {
  text = trim_white_space(text);
  while (text.starts_with('v')) text.remove_prefix(1);
  ParsedVersion version;
  std::string_view core = text;
  // Only the first "-" splits, so "1.4.0-beta-2" has the pre-release "beta-2".
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    if (dash + 1 == text.size()) return std::nullopt;
    version.pre = std::string(text.substr(dash + 1));
    core = text.substr(0, dash);
  }
  // Exactly three parts: two dots, so "1.4" and "1.4.0.1" and "1.4.0." fail.
  if (std::count(core.begin(), core.end(), '.') != 2) return std::nullopt;
  const auto major = next_version_part(core);
  const auto minor = next_version_part(core);
  const auto patch = next_version_part(core);
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

bool is_newer(const ParsedVersion& release, const ParsedVersion& running) {
  if (release.major != running.major) return release.major > running.major;
  if (release.minor != running.minor) return release.minor > running.minor;
  if (release.patch != running.patch) return release.patch > running.patch;
  // A plain release beats the same numbers with a pre-release: "1.4.0" is newer than "1.4.0-beta",
  // and two equal plain versions give false.
  if (!release.pre) return running.pre.has_value();
  // Both pre-releases are compared as strings, so "beta.10" sorts before "beta.2".
  if (!running.pre) return false;
  return *release.pre > *running.pre;  // byte order, the shorter first when a prefix
}

}  // namespace tavro::shell
