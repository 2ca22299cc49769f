// SHA-256, the one helper for file hashes and model-file checks (OpenSSL's EVP digest).
// A Sha256 is used by one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "core/bytes.hpp"
#include "core/errors.hpp"

namespace tavro {

class Sha256 {
 public:
  Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  ~Sha256();

  void update(ByteSpan bytes);
  // The digest as 64 lower-case hexadecimal digits; the object is spent afterwards.
  std::string finish_hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The SHA-256 of `bytes` in lower-case hex.
std::string sha256_hex(ByteSpan bytes);

// The SHA-256 of a file, read in pieces (never whole into memory).
[[nodiscard]] std::expected<std::string, OsError> sha256_file_hex(
    const std::filesystem::path& path);

}  // namespace tavro
