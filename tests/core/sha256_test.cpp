/*
 * Checks SHA-256 hex digests against the known values for the empty string and "abc", and checks
 * that hashing a 3,000,000-byte file gives the same digest as hashing those bytes in memory.
 */
#include "core/sha256.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/temp_dir.hpp"

namespace tavro {
namespace {

// Copies the text's bytes unchanged, with no terminating zero added.
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(Sha256, KnownDigestsInMemoryAndFromAFile) {
  EXPECT_EQ(sha256_hex(bytes_of("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex(bytes_of("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  testing::TempDir dir;
  {
    std::ofstream file(dir / "a.bin", std::ios::binary);
    for (int i = 0; i < 3'000'000; ++i) file.put(static_cast<char>(i % 251));
  }
  Bytes chunk;
  for (int i = 0; i < 3'000'000; ++i) chunk.push_back(static_cast<std::uint8_t>(i % 251));
  EXPECT_EQ(sha256_file_hex(dir / "a.bin"), sha256_hex(chunk));
  // A file that cannot be opened gives an empty optional rather than a digest.
  EXPECT_FALSE(sha256_file_hex(dir / "missing").has_value());
}

}  // namespace
}  // namespace tavro
