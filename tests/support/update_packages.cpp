/*
 * Makes minisign keys and signature files with libsodium and builds ZIP packages in memory with
 * libzip; a signature covers the file or its BLAKE2b hash, and a global signature then covers that
 * signature plus the trusted comment.
 */
#include "tests/support/update_packages.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <zip.h>

#include <stdexcept>

namespace tavro::testing {
namespace {

std::string bytes_text(const std::uint8_t* data, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

}  // namespace

std::string base64_of(std::string_view bytes) {
  // The encoded length includes the trailing zero the encoder writes; for example, 3 bytes take 4
  // characters plus 1.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

MinisignSigner::MinisignSigner() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium");
  randombytes_buf(key_id_.data(), key_id_.size());
  crypto_sign_keypair(public_key_.data(), secret_key_.data());
}

MinisignSigner MinisignSigner::with_other_key() const {
  MinisignSigner other;
  // Only the id is copied; the key pair stays the fresh one the default constructor made.
  other.key_id_ = key_id_;
  return other;
}

std::string MinisignSigner::public_key_text() const {
  // The payload is the "Ed" tag, the 8-byte id and the 32-byte key, 42 bytes encoded under an
  // untrusted comment line.
  const std::string key = "Ed" + bytes_text(key_id_.data(), key_id_.size()) +
                          bytes_text(public_key_.data(), public_key_.size());
  return base64_of("untrusted comment: minisign public key\n" + base64_of(key) + "\n");
}

std::string MinisignSigner::sign(std::string_view file, const Options& options) const {
  std::string message(file);
  if (options.prehashed) {
    // Prehashed ("ED") signs the 64-byte BLAKE2b hash of the file instead of the file itself.
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(),
                       reinterpret_cast<const unsigned char*>(file.data()), file.size(), nullptr,
                       0);
    message = bytes_text(hash.data(), hash.size());
  }
  std::array<std::uint8_t, 64> signature{};
  crypto_sign_detached(signature.data(), nullptr,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       secret_key_.data());
  const std::string signature_bytes = bytes_text(signature.data(), signature.size());
  // The global signature covers the file signature followed by the trusted comment, which ties the
  // comment to it.
  const std::string signed_comment = signature_bytes + options.trusted_comment;
  std::array<std::uint8_t, 64> global{};
  crypto_sign_detached(global.data(), nullptr,
                       reinterpret_cast<const unsigned char*>(signed_comment.data()),
                       signed_comment.size(), secret_key_.data());
  const std::string line = std::string(options.prehashed ? "ED" : "Ed") +
                           bytes_text(key_id_.data(), key_id_.size()) + signature_bytes;
  // A replacement comment enters the text only after both signatures are made, so the global
  // signature does not cover the comment the file shows.
  const std::string comment = options.replaced_trusted_comment.empty()
                                  ? options.trusted_comment
                                  : options.replaced_trusted_comment;
  return base64_of("untrusted comment: signature from minisign secret key\n" + base64_of(line) +
                   "\ntrusted comment: " + comment + "\n" +
                   base64_of(bytes_text(global.data(), global.size())) + "\n");
}

std::string make_package(const std::vector<PackageEntry>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  // An empty, growable buffer source receives the archive; zip_source_keep adds a reference so it
  // outlives zip_close.
  zip_source_t* target = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_source_keep(target);
  zip_t* archive = zip_open_from_source(target, ZIP_TRUNCATE, &error);
  if (archive == nullptr) throw std::runtime_error("zip_open_from_source");
  for (const PackageEntry& entry : entries) {
    // The source points into entry.bytes without copying and is read at zip_close, so the entries
    // must outlive that call.
    zip_source_t* data = zip_source_buffer(archive, entry.bytes.data(), entry.bytes.size(), 0);
    const zip_int64_t index = zip_file_add(archive, entry.name.c_str(), data, ZIP_FL_ENC_RAW);
    if (index < 0) throw std::runtime_error("zip_file_add " + entry.name);
    // The Unix mode sits in the high 16 bits; for example, S_IFREG|0755 (0x81ED) becomes
    // 0x81ED0000.
    zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                     static_cast<zip_uint32_t>(entry.mode) << 16);
  }
  if (zip_close(archive) != 0) throw std::runtime_error("zip_close");
  // After closing, the source holds the finished archive, which is read back whole at its measured
  // size.
  zip_source_open(target);
  zip_source_seek(target, 0, SEEK_END);
  const zip_int64_t size = zip_source_tell(target);
  zip_source_seek(target, 0, SEEK_SET);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  zip_source_read(target, bytes.data(), static_cast<zip_uint64_t>(size));
  zip_source_close(target);
  zip_source_free(target);
  return bytes;
}

}  // namespace tavro::testing
