// Update packages made at test time: a minisign signer over libsodium (key and
// signature texts as the manifest and the build carry them, both forms, and the ways a
// signature is tampered with) and package ZIPs with chosen entry names and kinds.
//
// Threads: the test's thread.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::testing {

// Base64 (original alphabet, padded) of `bytes`.
std::string base64_of(std::string_view bytes);

class MinisignSigner {
 public:
  // A fresh Ed25519 key pair and a random key id.
  MinisignSigner();
  // The same key id with another key pair: a signer a key id alone cannot tell apart.
  MinisignSigner with_other_key() const;

  // Base64 of the whole .pub file.
  std::string public_key_text() const;

  struct Options {
    bool prehashed = true;  // "ED"; false: the legacy "Ed"
    std::string trusted_comment = "timestamp:1760000000\tfile:tavro.zip";
    // The trusted comment put into the file after signing, as an attacker would.
    std::string replaced_trusted_comment = {};
  };
  // Base64 of the whole .minisig file for `file`.
  std::string sign(std::string_view file, const Options& options) const;
  std::string sign(std::string_view file) const { return sign(file, Options{}); }

 private:
  std::array<std::uint8_t, 8> key_id_{};
  std::array<std::uint8_t, 32> public_key_{};
  std::array<std::uint8_t, 64> secret_key_{};
};

struct PackageEntry {
  std::string name;
  std::string bytes;
  mode_t mode = S_IFREG | 0755;  // S_IFLNK makes a symbolic-link entry
};

// The ZIP archive of `entries`, in order, with their Unix modes.
std::string make_package(const std::vector<PackageEntry>& entries);

}  // namespace tavro::testing
