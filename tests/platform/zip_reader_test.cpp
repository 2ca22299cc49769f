// Reading archives from memory: names byte for byte, bounded reads, entries the library
// cannot open, and the entry count of the end record (ZIP64 too).
#include <gtest/gtest.h>

#include "platform/zip/reader.hpp"
#include "tests/support/zip_writer.hpp"

namespace tavro::platform {
namespace {

using testing::make_zip;

TEST(ZipReader, NamesLookupAndBoundedReads) {
  const auto bytes = make_zip({{"b/två.xml", "andra"}, {"a.xml", std::string(1000, 'x')}});
  auto archive = ZipArchive::open(bytes);
  ASSERT_TRUE(archive);
  EXPECT_EQ(archive->entry_count(), 2u);
  EXPECT_EQ(archive->names(), (std::vector<std::string>{"b/två.xml", "a.xml"}));
  EXPECT_FALSE(archive->find("A.xml"));
  EXPECT_FALSE(archive->find(std::string_view("a.xml\0", 6)));
  const auto entry = archive->find("a.xml");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->declared_size, 1000u);
  EXPECT_EQ(archive->read(entry->index, 10'000)->size(), 1000u);
  EXPECT_EQ(archive->read(entry->index, 999)->size(), 999u);
  EXPECT_EQ(zip_declared_entry_count(bytes), 2u);
}

TEST(ZipReader, AnEncryptedEntryFailsToOpen) {
  auto bytes = make_zip({{"a.xml", "hej"}}, false);
  // The encryption flag of the local header and the central directory record.
  for (std::size_t at = 0; at + 4 <= bytes.size(); ++at) {
    if (bytes[at] != 'P' || bytes[at + 1] != 'K') continue;
    if (bytes[at + 2] == 3 && bytes[at + 3] == 4) bytes[at + 6] |= 1;
    if (bytes[at + 2] == 1 && bytes[at + 3] == 2) bytes[at + 8] |= 1;
  }
  auto archive = ZipArchive::open(bytes);
  ASSERT_TRUE(archive) << archive.error().message;
  const auto read = archive->read(archive->find("a.xml")->index, 100);
  ASSERT_FALSE(read);
  EXPECT_FALSE(read.error().opened);
}

TEST(ZipReader, DeclaredEntryCount) {
  // A ZIP64 end record, its locator and a plain end record pointing to it.
  Bytes bytes(56 + 20 + 22, 0);
  const auto put = [&](std::size_t at, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
  };
  put(0, 0x06064b50, 4);
  put(32, 123'456, 8);
  put(56, 0x07064b50, 4);
  put(56 + 8, 0, 8);
  put(76, 0x06054b50, 4);
  put(76 + 10, 0xFFFF, 2);
  EXPECT_EQ(zip_declared_entry_count(bytes), 123'456u);
  EXPECT_EQ(zip_declared_entry_count(Bytes(100, 0)), std::nullopt);
  EXPECT_EQ(zip_declared_entry_count(Bytes(3, 0)), std::nullopt);
  // The comment the record announces must fit in what follows it.
  auto cut = make_zip({{"a", "b"}});
  cut[cut.size() - 2] = 5;
  EXPECT_EQ(zip_declared_entry_count(cut), std::nullopt);
  cut[cut.size() - 2] = 0;
  cut.push_back('!');
  EXPECT_EQ(zip_declared_entry_count(cut), 1u);
}

}  // namespace
}  // namespace tavro::platform
