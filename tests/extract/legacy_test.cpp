// What the legacy Office readers share: compound-file access with its Swedish texts and
// the two text decodings.
#include "core/extract/legacy.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/compound_writer.hpp"
#include "tests/support/matchers.hpp"

namespace tavro {
namespace {

using testing::CompoundEntry;
using testing::HasErrorText;
using testing::write_compound_file;

// Copies each character of text into one byte, so stream contents and the damaged header below can
// be written as string literals.
Bytes ascii(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(CompoundStreams, ReadGivesBytesAbsentOrTheFailureText) {
  // The third entry carries an extra true flag, and reading it gives the error text below instead
  // of bytes or an empty result.
  const Bytes bytes =
      write_compound_file({{"/WordDocument", ascii("hej")}, {"/ObjectPool", {}, true}});
  auto file = open_compound_file(bytes);
  ASSERT_TRUE(file);
  auto stream = read_compound_stream(*file, "/WordDocument");
  ASSERT_TRUE(stream);
  EXPECT_EQ(*stream, ascii("hej"));
  // A name the file lacks is not an error: the outer result succeeds and holds nullopt, which is
  // why ASSERT_TRUE comes before the comparison.
  auto missing = read_compound_stream(*file, "/1Table");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, std::nullopt);
  EXPECT_THAT(read_compound_stream(*file, "/ObjectPool"),
              HasErrorText("dokumentet kan inte läsas: kunde inte läsa /ObjectPool: "
                           "/ObjectPool är en lagringsmapp, inte en dataström"));
}

// Six inputs (a non-compound header, an empty buffer and four builder files with one structural
// fault each) must all give the same single text, so callers never learn which fault it was.
TEST(CompoundStreams, AnyFaultOfStructureIsOneText) {
  const std::vector<CompoundEntry> entries = {{"/WordDocument", Bytes(5000, 1)},
                                              {"/0Table", Bytes(100, 2)}};
  // The intact file is written first so that cut_to can truncate a copy at half its size.
  const Bytes good = write_compound_file(entries);
  std::vector<Bytes> damaged = {ascii("PK\x03\x04 not a compound file"), Bytes{}};
  for (const testing::CompoundOptions options : {
           testing::CompoundOptions{.fat_cycle = true},
           testing::CompoundOptions{.sector_past_end = true},
           testing::CompoundOptions{.directory_cycle = true},
           testing::CompoundOptions{.cut_to = good.size() / 2},
       }) {
    damaged.push_back(write_compound_file(entries, options));
  }
  for (const Bytes& bytes : damaged) {
    EXPECT_THAT(open_compound_file(bytes),
                HasErrorText("dokumentet kan inte läsas: filen är inte ett giltigt äldre "
                             "Office-dokument (skadat eller fel format)"));
  }
}

TEST(LegacyText, Cp1252FollowsTheWhatwgTable) {
  // Bytes below 0x80 and from 0xA0 up keep their value as code point; 0x81, 0x8D, 0x8F, 0x90 and
  // 0x9D also map to themselves, while the other 0x80–0x9F bytes become punctuation and letters
  // such as 0x80 to the euro sign.
  const std::pair<std::uint8_t, char32_t> cases[] = {
      {0x41, U'A'}, {0x00, 0x00}, {0x80, U'€'}, {0x81, 0x81}, {0x8D, 0x8D},
      {0x8F, 0x8F}, {0x90, 0x90}, {0x9D, 0x9D}, {0x85, U'…'}, {0x99, U'™'},
      {0x9F, U'Ÿ'}, {0xA0, 0xA0}, {0xE5, U'å'}, {0xFF, U'ÿ'}, {0x96, U'–'},
  };
  for (const auto& [byte, expected] : cases) {
    SCOPED_TRACE(byte);
    EXPECT_EQ(decode_cp1252_char(byte), expected);
  }
  // The whole-buffer decoder returns UTF-8, so 0xF6 becomes a two-byte ö and 0x80 a three-byte
  // euro sign.
  EXPECT_EQ(decode_cp1252(Bytes{'K', 0xF6, 'p', 0x80}), "Köp€");
}

// In "two highs" the first high is unpaired because the next unit is also a high, while the second
// pairs with 0xDC00 into one four-byte sequence.
TEST(LegacyText, Utf16ReplacesOnlyUnpairedSurrogates) {
  struct Case {
    const char* name;
    std::vector<std::uint16_t> units;
    std::string expected;
  } cases[] = {
      {"ascii and latin", {'h', 0xE5, 'j'}, "håj"},
      {"pair", {0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
      {"lone high",
       {'a', 0xD800, 'b'},
       "a\xEF\xBF\xBD"
       "b"},
      {"lone high at the end", {'a', 0xDBFF}, "a\xEF\xBF\xBD"},
      {"lone low",
       {0xDC00, 'c'},
       "\xEF\xBF\xBD"
       "c"},
      {"two highs", {0xD800, 0xD800, 0xDC00}, "\xEF\xBF\xBD\xF0\x90\x80\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes;
    for (const auto u : c.units) {
      // Each unit is written low byte first, so 0xD83D becomes 0x3D then 0xD8, the order
      // decode_utf16le reads.
      bytes.push_back(static_cast<std::uint8_t>(u));
      bytes.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    EXPECT_EQ(decode_utf16le(bytes), c.expected);
  }
  EXPECT_EQ(decode_utf16le(Bytes{'a', 0, 'b'}), "a");  // an odd last byte is no unit
}

TEST(LegacyReaderBoundary, AnEscapingExceptionIsTheFaultText) {
  // The bad_alloc thrown inside the lambda does not propagate: guard_legacy_reader catches it and
  // returns the fault text as an ordinary error result.
  const auto result = guard_legacy_reader([]() -> ExtractResult { throw std::bad_alloc(); });
  EXPECT_THAT(result, HasErrorText("dokumentet kan inte läsas: filen kunde inte läsas "
                                   "(oväntat fel i läsaren)"));
}

}  // namespace
}  // namespace tavro
