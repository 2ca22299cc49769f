// The compound-file reader against files from the test writer: round trips of big and
// mini streams in both versions, lookups, and the damaged files open must refuse.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/cfb/compound_file.hpp"
#include "tests/support/compound_writer.hpp"

namespace tavro::platform {
namespace {

using testing::CompoundEntry;
using testing::CompoundOptions;
using ::testing::HasSubstr;
using testing::write_compound_file;

Bytes pattern(std::size_t size, std::uint8_t seed) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 251);
  return out;
}

Bytes read_all(const CompoundFile& file, std::string_view path, std::size_t step = 1000) {
  auto stream = file.open_stream(path);
  EXPECT_TRUE(stream) << (stream ? "" : stream.error().message);
  if (!stream) return {};
  Bytes out;
  Bytes buffer(step);
  while (true) {
    auto got = stream->read(buffer);
    EXPECT_TRUE(got);
    if (!got || *got == 0) break;
    out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*got));
  }
  return out;
}

TEST(CompoundFile, StreamsRoundTripInBothVersions) {
  // Mini streams (below 4096 bytes), big ones, one exactly at the cutoff, an empty one,
  // and enough FAT sectors in version 3 to need the DIFAT chain past 109.
  const std::vector<CompoundEntry> entries = {
      {"/Small", pattern(100, 1)},
      {"/Tiny", pattern(1, 2)},
      {"/Empty", {}},
      {"/AtCutoff", pattern(4096, 3)},
      {"/Big", pattern(70'000, 4)},
      {"/Dir/Inner", pattern(3000, 5)},
      {"/Dir/Deeper/Leaf", pattern(5000, 6)},
      {"/Huge", pattern(7'500'000, 7)},
  };
  for (const int version : {3, 4}) {
    SCOPED_TRACE(version);
    const Bytes bytes = write_compound_file(entries, {.version = version});
    auto file = CompoundFile::open(bytes);
    ASSERT_TRUE(file) << file.error().message;
    EXPECT_EQ(file->version(), version);
    for (const auto& entry : entries) {
      SCOPED_TRACE(entry.path);
      EXPECT_EQ(read_all(*file, entry.path, entry.path == "/Huge" ? 1 << 20 : 37), entry.data);
    }
  }
}

TEST(CompoundFile, NamesCompareWithoutCaseAndStoragesAreNoStreams) {
  const Bytes bytes = write_compound_file(
      {{"/WordDocument", pattern(10, 1)}, {"/ObjectPool", {}, true}, {"/Dir/Öl", pattern(5, 2)}});
  auto file = CompoundFile::open(bytes);
  ASSERT_TRUE(file) << file.error().message;
  EXPECT_TRUE(file->exists("/worddocument"));
  EXPECT_TRUE(file->exists("/WORDDOCUMENT"));
  EXPECT_TRUE(file->exists("/"));
  EXPECT_TRUE(file->exists("/ObjectPool"));
  EXPECT_FALSE(file->exists("/Word"));
  EXPECT_FALSE(file->exists("WordDocument"));
  EXPECT_FALSE(file->exists("/WordDocument/Inner"));
  EXPECT_EQ(read_all(*file, "/wordDOCUMENT"), pattern(10, 1));
  EXPECT_EQ(file->open_stream("/ObjectPool").error().message,
            "/ObjectPool är en lagringsmapp, inte en dataström");
  EXPECT_THAT(file->open_stream("/").error().message, HasSubstr("lagringsmapp"));
  EXPECT_EQ(file->open_stream("/Missing").error().message, "/Missing finns inte i filen");
}

TEST(CompoundFile, DamagedFilesFailAtOpen) {
  const std::vector<CompoundEntry> entries = {{"/Big", pattern(9 * 512 + 10, 1)},
                                              {"/Small", pattern(300, 2)}};
  const Bytes whole = write_compound_file(entries);
  struct Case {
    const char* name;
    CompoundOptions options;
    const char* reason;
  } cases[] = {
      {"fat cycle", {.fat_cycle = true}, "en andra gång"},
      {"sector past the end", {.sector_past_end = true}, "utanför tabellen"},
      {"directory cycle", {.directory_cycle = true}, "två gånger"},
      {"cut in half", {.cut_to = whole.size() / 2}, "filens slut"},
      {"cut one byte short", {.cut_to = whole.size() - 1}, "filens slut"},
      {"header only", {.cut_to = 512}, "FAT-sektorer i en fil på 0"},
      {"shorter than a header", {.cut_to = 100}, "kortare än ett filhuvud"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = write_compound_file(entries, c.options);
    auto file = CompoundFile::open(bytes);
    ASSERT_FALSE(file);
    EXPECT_THAT(file.error().message, HasSubstr(c.reason));
  }
}

TEST(CompoundFile, HeaderFieldsAreChecked) {
  const Bytes good = write_compound_file({{"/A", pattern(10, 1)}});
  struct Case {
    const char* name;
    std::size_t at;
    std::uint8_t value;
    const char* reason;
  } cases[] = {
      {"signature", 0, 0x00, "signaturen"},
      {"byte order", 28, 0xFF, "byteordningsmärket"},
      {"version", 26, 5, "version"},
      {"sector shift of the other version", 30, 12, "version"},
      {"mini sector shift", 32, 7, "minisektorerna"},
      {"cutoff", 57, 0x20, "gränsen för ministrömmen"},
      {"FAT count beyond the file", 47, 0x10, "FAT-sektorer"},
      {"first directory sector out of range", 50, 0x10, "utanför tabellen"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes = good;
    bytes[c.at] = c.value;
    auto file = CompoundFile::open(bytes);
    ASSERT_FALSE(file);
    EXPECT_THAT(file.error().message, HasSubstr(c.reason));
  }
}

// A directory entry other than the root claiming to be a root, and a sibling id out of
// range, fail; so does a stream longer than its chain (a size only version 4 reads).
TEST(CompoundFile, DirectoryEntriesAreChecked) {
  const Bytes good = write_compound_file({{"/A", pattern(10, 1)}, {"/B", pattern(5000, 2)}});
  auto file = CompoundFile::open(good);
  ASSERT_TRUE(file);
  // The directory is the sector before the FAT; find entry "A" by its name.
  const std::u16string a = u"A";
  std::size_t entry_a = 0, entry_b = 0;
  for (std::size_t at = 512; at + 128 <= good.size(); at += 128) {
    if (good[at] == 'A' && good[at + 1] == 0 && good[at + 64] == 4) entry_a = at;
    if (good[at] == 'B' && good[at + 1] == 0 && good[at + 64] == 4) entry_b = at;
  }
  ASSERT_NE(entry_a, 0u);
  ASSERT_NE(entry_b, 0u);
  {
    Bytes bytes = good;
    bytes[entry_a + 66] = 5;
    EXPECT_THAT(CompoundFile::open(bytes).error().message, HasSubstr("typ 5"));
  }
  {
    Bytes bytes = good;
    bytes[entry_a + 64] = 66;  // a name of 33 characters
    EXPECT_THAT(CompoundFile::open(bytes).error().message, HasSubstr("namnlängd"));
  }
  {
    Bytes bytes = good;
    bytes[entry_b + 68] = 0x40;  // left sibling 64, beyond the directory
    EXPECT_THAT(CompoundFile::open(bytes).error().message, HasSubstr("utanför katalogen"));
  }
  {
    Bytes bytes = good;
    bytes[entry_b + 121] = 0x40;  // 16 KiB more than its chain holds
    EXPECT_THAT(CompoundFile::open(bytes).error().message, HasSubstr("längre än sin kedja"));
  }
  {
    Bytes bytes = good;
    bytes[entry_b + 124] = 0x01;  // high 32 bits of the size: version 3 ignores them
    EXPECT_TRUE(CompoundFile::open(bytes));
  }
}

}  // namespace
}  // namespace tavro::platform
