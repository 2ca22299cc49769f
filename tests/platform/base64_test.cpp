/*
 * Checks encode_base64 and decode_base64 on standard vectors, and that decoding refuses any text
 * that is not the exact canonical form.
 */
#include "platform/codec/base64.hpp"

#include <gtest/gtest.h>

namespace tavro::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(Base64, RoundTripsAndRefusesNonCanonicalText) {
  EXPECT_EQ(encode_base64(bytes_of("")), "");
  EXPECT_EQ(encode_base64(bytes_of("f")), "Zg==");
  EXPECT_EQ(encode_base64(bytes_of("foob")), "Zm9vYg==");
  EXPECT_EQ(decode_base64("Zm9vYmFy"), bytes_of("foobar"));
  EXPECT_EQ(decode_base64(""), Bytes{});

  // Refused: short padding, stray bits under the padding, data after padding, whitespace, excess
  // padding, characters outside the alphabet.
  for (const char* bad :
       {"Zg", "Zg=", "Zh==", "Zg==Zg==", "Zm9v YmFy", "Zm9vYmF=", "Z===", "@@@@"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(decode_base64(bad), std::nullopt);
  }
}

}  // namespace
}  // namespace tavro::platform
