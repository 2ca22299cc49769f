// Signatures in the minisign format over libsodium: the public key the program is built
// with and the signature the release manifest carries for the package.
//
// The key text is the Base64 of a whole minisign `.pub` file (an untrusted comment line,
// then the Base64 of "Ed", an 8-byte key id and the 32-byte Ed25519 key). The signature
// text is the Base64 of a whole `.minisig` file: an untrusted comment, the Base64 of the
// algorithm ("ED": Ed25519 over the file's BLAKE2b-512, or the legacy "Ed": over the
// file itself), the key id and the 64-byte signature, a "trusted comment: " line, and the
// Base64 of the global signature over the signature bytes followed by the trusted
// comment. A package is accepted only when the key ids match and both signatures verify.
//
// Threads: a verifier belongs to one thread; keys and signatures are plain values.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/updater/update_error.hpp"

namespace tavro::platform::updater {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = true;  // "ED"; false for the legacy "Ed"
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// The built-in key text; Signature error kind when it is not a minisign Ed25519 key.
[[nodiscard]] std::expected<PublicKey, UpdateError> parse_public_key(std::string_view base64_text);
// The manifest's signature text; Signature error kind when malformed.
[[nodiscard]] std::expected<Signature, UpdateError> parse_signature(std::string_view base64_text);

// Checks a file as its bytes stream past: update() with every piece in order, then
// finish() with the file they were written to (read again only for the legacy form).
class FileVerifier {
 public:
  // Fails when the key ids differ or the global signature over the trusted comment does
  // not verify, before any byte of the file is looked at.
  [[nodiscard]] static std::expected<FileVerifier, UpdateError> start(const PublicKey& key,
                                                                      const Signature& signature);
  FileVerifier(FileVerifier&&) noexcept;
  FileVerifier& operator=(FileVerifier&&) noexcept;
  ~FileVerifier();

  void update(std::span<const std::uint8_t> piece);
  [[nodiscard]] std::expected<void, UpdateError> finish(const std::filesystem::path& file);

 private:
  struct State;
  explicit FileVerifier(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tavro::platform::updater
