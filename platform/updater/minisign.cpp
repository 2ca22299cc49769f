/*
 * Reads minisign public keys and signatures, each given as Base64 of the whole key or signature
 * file, and checks a download with libsodium. FileVerifier::start first verifies the global
 * signature over the signature and its trusted comment. For a prehashed signature, update then
 * feeds each piece into a BLAKE2b hash. finish checks the Ed25519 signature over that hash, or
 * over the file read back whole in the legacy form. Every failure is a Signature error without a
 * reason.
 */
#include "platform/updater/minisign.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "platform/codec/base64.hpp"

namespace tavro::platform::updater {
namespace {

constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";
constexpr std::string_view UNTRUSTED_PREFIX = "untrusted comment: ";

std::unexpected<UpdateError> bad_signature() {
  return std::unexpected(UpdateError{UpdateError::Kind::Signature, {}});
}

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// Key and signature files may come with white space around their Base64.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  return platform::decode_base64(trim(text));
}

// The lines of a decoded key or signature file, carriage returns dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  // Example: "a\r\nb\n" gives "a" and "b"; a final newline adds no empty line.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return lines;
}

std::optional<std::string> decoded_text(std::string_view base64_text) {
  const auto bytes = decode_base64(base64_text);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, const std::vector<std::uint8_t>& bytes,
               std::size_t offset) {
  // Takes N bytes from the offset; callers have already checked the vector's length.
  std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), N, out.begin());
}

bool read_whole_file(const std::filesystem::path& file, std::vector<std::uint8_t>& out) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  std::array<std::uint8_t, 1 << 16> buffer;
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    // A read error ends the loop with false, and the descriptor is still closed.
    if (n < 0) ok = false;
    if (n <= 0) break;
    out.insert(out.end(), buffer.begin(), buffer.begin() + n);
  }
  ::close(fd);
  return ok;
}

bool init_sodium() {
  // sodium_init runs once, on the first call, and its result is kept for every later call.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

std::expected<PublicKey, UpdateError> parse_public_key(std::string_view base64_text) {
  const auto text = decoded_text(base64_text);
  if (!text) return bad_signature();
  const auto lines = lines_of(*text);
  // The first line must be the untrusted comment and the second the key; any lines after those are
  // ignored.
  if (lines.size() < 2 || !lines[0].starts_with(UNTRUSTED_PREFIX)) return bad_signature();
  const auto key = decode_base64(lines[1]);
  // The decoded key is 42 bytes beginning with "Ed": key_id comes from offset 2 and the key from
  // offset 10.
  if (!key || key->size() != 42 || (*key)[0] != 'E' || (*key)[1] != 'd') return bad_signature();
  PublicKey parsed;
  copy_into(parsed.key_id, *key, 2);
  copy_into(parsed.key, *key, 10);
  return parsed;
}

std::expected<Signature, UpdateError> parse_signature(std::string_view base64_text) {
  const auto text = decoded_text(base64_text);
  if (!text) return bad_signature();
  const auto lines = lines_of(*text);
  // Four lines are needed: untrusted comment, signature, trusted comment and global signature; any
  // more are ignored.
  if (lines.size() < 4 || !lines[0].starts_with(UNTRUSTED_PREFIX) ||
      !lines[2].starts_with(TRUSTED_PREFIX)) {
    return bad_signature();
  }
  const auto signature = decode_base64(lines[1]);
  const auto global = decode_base64(lines[3]);
  // The signature is 74 bytes: a two-byte algorithm tag, key_id from offset 2 and the signature
  // from offset 10. The global signature is 64 bytes.
  if (!signature || signature->size() != 74 || !global || global->size() != 64) {
    return bad_signature();
  }
  Signature parsed;
  const std::string_view algorithm(reinterpret_cast<const char*>(signature->data()), 2);
  // "ED" marks a signature over the file's hash and "Ed" one over the file itself; anything else
  // is refused.
  if (algorithm == "ED") {
    parsed.prehashed = true;
  } else if (algorithm == "Ed") {
    parsed.prehashed = false;
  } else {
    return bad_signature();
  }
  copy_into(parsed.key_id, *signature, 2);
  copy_into(parsed.signature, *signature, 10);
  parsed.trusted_comment = std::string(lines[2].substr(TRUSTED_PREFIX.size()));
  copy_into(parsed.global_signature, *global, 0);
  return parsed;
}

// Kept behind a pointer, so the hash state stays at one address while a FileVerifier moves.
struct FileVerifier::State {
  PublicKey key;
  Signature signature;
  crypto_generichash_state hash{};
};

FileVerifier::FileVerifier(std::unique_ptr<State> state) : state_(std::move(state)) {}
FileVerifier::FileVerifier(FileVerifier&&) noexcept = default;
FileVerifier& FileVerifier::operator=(FileVerifier&&) noexcept = default;
FileVerifier::~FileVerifier() = default;

std::expected<FileVerifier, UpdateError> FileVerifier::start(const PublicKey& key,
                                                             const Signature& signature) {
  // A signature whose key id differs from the key's fails before any cryptography.
  if (!init_sodium() || key.key_id != signature.key_id) return bad_signature();
  // The trusted comment is checked first, so nothing is downloaded for a signature that
  // was altered on the way.
  std::vector<std::uint8_t> signed_comment(signature.signature.begin(), signature.signature.end());
  // The global signature covers the signature bytes followed by the trusted comment text.
  signed_comment.insert(signed_comment.end(), signature.trusted_comment.begin(),
                        signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), signed_comment.data(),
                                  signed_comment.size(), key.key.data()) != 0) {
    return bad_signature();
  }
  auto state = std::make_unique<State>();
  state->key = key;
  state->signature = signature;
  // The hash is unkeyed and uses the largest output length; finish sizes its buffer by the same
  // constant.
  crypto_generichash_init(&state->hash, nullptr, 0, crypto_generichash_BYTES_MAX);
  return FileVerifier(std::move(state));
}

void FileVerifier::update(std::span<const std::uint8_t> piece) {
  // The legacy form ignores pieces, because finish reads the file instead.
  if (state_->signature.prehashed) {
    crypto_generichash_update(&state_->hash, piece.data(), piece.size());
  }
}

std::expected<void, UpdateError> FileVerifier::finish(const std::filesystem::path& file) {
  const Signature& signature = state_->signature;
  std::vector<std::uint8_t> message;
  if (signature.prehashed) {
    // Finalising the hash state means finish belongs after the last update, called once.
    message.resize(crypto_generichash_BYTES_MAX);
    crypto_generichash_final(&state_->hash, message.data(), message.size());
  } else {
    // The legacy form signs the file itself; it is read back whole for the check.
    if (!read_whole_file(file, message)) return bad_signature();
  }
  // The same key checks either the hash or the whole file against the signature.
  if (crypto_sign_verify_detached(signature.signature.data(), message.data(), message.size(),
                                  state_->key.key.data()) != 0) {
    return bad_signature();
  }
  return {};
}

}  // namespace tavro::platform::updater
