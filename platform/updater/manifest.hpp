// The release manifest on the update server (docs/formats/update-manifest.md): the
// newest version, its notes, and per platform the package's address and signature.
//
// Threads: a pure function over the body.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/updater/update_error.hpp"

namespace tavro::platform::updater {

// The key of this build's platform in `platforms`.
inline constexpr std::string_view PLATFORM_KEY = "linux-x86_64";

struct Release {
  std::string version;               // as the manifest writes it
  std::optional<std::string> notes;  // null or absent: none
  std::string url;                   // the package
  std::string signature;             // Base64 of the whole .minisig text
  bool operator==(const Release&) const = default;
};

// The release for `platform`; a Manifest error for JSON that is not a manifest, a
// missing platform, or members of the wrong type.
[[nodiscard]] std::expected<Release, UpdateError> parse_manifest(
    std::string_view body, std::string_view platform = PLATFORM_KEY);

}  // namespace tavro::platform::updater
