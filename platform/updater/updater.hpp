// The updater: asks the update server for its release manifest and downloads the
// package it names, verified against the built-in public key while it streams into a
// temporary file in the program folder. Installing it is install.hpp's business.
//
// Every request speaks HTTPS alone (the address and each redirect, bounded), with peer
// and host verified against the system's trust store or the configuration's own anchor.
// Without a valid public key nothing is offered and no request is sent.
//
// Threads: any worker; each call blocks its caller. A DownloadedPackage owns its
// temporary file and removes it when dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/http/http.hpp"
#include "platform/updater/manifest.hpp"
#include "platform/updater/update_error.hpp"

namespace tavro::platform::updater {

struct UpdateConfig {
  std::string manifest_url;  // https://{host}/downloads/tavro/update.json
  std::string public_key;    // Base64 of the minisign .pub file; empty: updates off
  std::string ca_file;       // trust anchor instead of the system's store; empty: the system's
  std::string platform = std::string(PLATFORM_KEY);
  std::chrono::milliseconds check_timeout{8'000};
  // The package download has no overall limit, but ends after this long without a byte.
  std::chrono::milliseconds idle_limit{30'000};
  int max_redirects = 5;
  std::size_t max_manifest_bytes = 1 << 20;
  std::shared_ptr<HttpTransport> transport;  // empty: the libcurl transport
};

// The configuration this program was built with (TAVRO_UPDATE_HOST and
// TAVRO_UPDATE_PUBLIC_KEY); nothing is read from the environment.
[[nodiscard]] UpdateConfig built_in_update_config();
// The host the page names, the same the manifest address uses.
[[nodiscard]] std::string built_in_update_host();

// Whether the configuration carries a valid public key; without one nothing is sent.
[[nodiscard]] bool updates_configured(const UpdateConfig& config);

// The release the server offers, none for 204 (no release). Fails for a transport error,
// a status outside 2xx, a body over the limit, or a manifest without this platform.
[[nodiscard]] std::expected<std::optional<Release>, UpdateError> fetch_release(
    const UpdateConfig& config);

// The package in a temporary file of the program folder, its signature verified.
class DownloadedPackage {
 public:
  explicit DownloadedPackage(std::filesystem::path path) : path_(std::move(path)) {}
  DownloadedPackage(DownloadedPackage&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  DownloadedPackage& operator=(DownloadedPackage&&) = delete;
  DownloadedPackage(const DownloadedPackage&) = delete;
  ~DownloadedPackage();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Called for every piece received: the running total and the announced length.
using DownloadProgress =
    std::function<void(std::uint64_t downloaded, std::optional<std::uint64_t> total)>;

// Downloads `release`'s package into `program_dir` (created there first, so a folder
// that cannot be written fails before any byte travels) and verifies its signature.
[[nodiscard]] std::expected<DownloadedPackage, UpdateError> download_release(
    const UpdateConfig& config, const Release& release, const std::filesystem::path& program_dir,
    const DownloadProgress& progress);

}  // namespace tavro::platform::updater
