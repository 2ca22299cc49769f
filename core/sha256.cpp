/*
 * Computes SHA-256 digests through OpenSSL's EVP interface, with the context held in Sha256's
 * private State. A Sha256 starts with an initialised context, takes any number of update calls and
 * yields its hex digest once through finish_hex. sha256_hex hashes one span; sha256_file_hex feeds
 * a file through a fixed 1 MiB buffer.
 */
#include "core/sha256.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <new>
#include <vector>

namespace tavro {

// OpenSSL's digest uses the processor's SHA instructions where there are any: several
// times the speed of a portable implementation, which would make checking a model file
// of gigabytes take longer than reading it from disk.
struct Sha256::State {
  State() : context(EVP_MD_CTX_new()) {
    // EVP_MD_CTX_free accepts null, so this single call covers both a failed allocation and a
    // failed initialisation before throwing.
    if (context == nullptr || EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) {
      EVP_MD_CTX_free(context);
      throw std::bad_alloc();
    }
  }
  // A copy would share the raw context pointer, and both destructors would free it.
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() { EVP_MD_CTX_free(context); }

  EVP_MD_CTX* context;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}

Sha256::~Sha256() = default;

void Sha256::update(ByteSpan bytes) {
  EVP_DigestUpdate(state_->context, bytes.data(), bytes.size());
}

std::string Sha256::finish_hex() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // For SHA-256 the length comes back as 32, so the loop below writes 64 digits.
  EVP_DigestFinal_ex(state_->context, digest.data(), &length);
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // High nibble first: the byte 0xa7 gives 'a' and then '7'.
    hex += DIGITS[digest[i] >> 4];
    hex += DIGITS[digest[i] & 0xf];
  }
  return hex;
}

std::string sha256_hex(ByteSpan bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.finish_hex();
}

std::expected<std::string, OsError> sha256_file_hex(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(OsError::from_errno());
  Sha256 hash;
  // 1 << 20 is 1,048,576 bytes, reused for every read so memory stays fixed whatever the file
  // size.
  std::vector<std::uint8_t> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      // A read interrupted by a signal is simply retried.
      if (errno == EINTR) continue;
      // The error is captured before close, since close may overwrite errno.
      auto error = OsError::from_errno();
      ::close(fd);
      return std::unexpected(std::move(error));
    }
    hash.update(ByteSpan(buffer.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return hash.finish_hex();
}

}  // namespace tavro
