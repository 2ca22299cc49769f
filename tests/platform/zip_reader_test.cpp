// Reading archives from memory: names byte for byte, bounded reads, entries the library
// cannot open, the entry count of the end record (ZIP64 too), and the texts of failures.
#include <gtest/gtest.h>
#include <zip.h>

#include <cerrno>
#include <cstring>

#include "platform/zip/detail/error_text.hpp"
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
  // Lookup is case sensitive.
  EXPECT_FALSE(archive->find("A.xml"));
  // The view holds a NUL after "a.xml", and the name is compared over its full length, so it does
  // not match.
  EXPECT_FALSE(archive->find(std::string_view("a.xml\0", 6)));
  const auto entry = archive->find("a.xml");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->declared_size, 1000u);
  // The second argument caps the bytes read. A cap above the size returns all 1000 bytes, and a
  // cap below it cuts the result to 999 bytes without an error.
  EXPECT_EQ(archive->read(entry->index, 10'000)->size(), 1000u);
  EXPECT_EQ(archive->read(entry->index, 999)->size(), 999u);
  EXPECT_EQ(zip_declared_entry_count(bytes), 2u);
}

TEST(ZipReader, AnEncryptedEntryFailsToOpen) {
  auto bytes = make_zip({{"a.xml", "hej"}}, false);
  // The encryption flag of the local header and the central directory record.
  for (std::size_t at = 0; at + 4 <= bytes.size(); ++at) {
    if (bytes[at] != 'P' || bytes[at + 1] != 'K') continue;
    // Bit 0 of the general purpose flag marks encryption. That flag sits at offset 6 in a local
    // header (PK\3\4) and at offset 8 in a central directory record (PK\1\2).
    if (bytes[at + 2] == 3 && bytes[at + 3] == 4) bytes[at + 6] |= 1;
    if (bytes[at + 2] == 1 && bytes[at + 3] == 2) bytes[at + 8] |= 1;
  }
  auto archive = ZipArchive::open(bytes);
  ASSERT_TRUE(archive) << archive.error().message;
  const auto read = archive->read(archive->find("a.xml")->index, 100);
  ASSERT_FALSE(read);
  // opened is false because the entry could not be opened at all. Compare the damaged data case,
  // where it is true.
  EXPECT_FALSE(read.error().opened);
}

TEST(ZipReader, DeclaredEntryCount) {
  // A ZIP64 end record, its locator and a plain end record pointing to it.
  Bytes bytes(56 + 20 + 22, 0);
  const auto put = [&](std::size_t at, std::uint64_t value, int width) {
    // Writes value little-endian over `width` bytes, as ZIP fields are stored.
    for (int i = 0; i < width; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
  };
  put(0, 0x06064b50, 4);
  // Offset 32 of the ZIP64 end record holds the total entry count.
  put(32, 123'456, 8);
  put(56, 0x07064b50, 4);
  // The locator's offset field says the ZIP64 record starts at byte 0.
  put(56 + 8, 0, 8);
  put(76, 0x06054b50, 4);
  // 0xFFFF in the plain record's total count sends the reader to the ZIP64 record.
  put(76 + 10, 0xFFFF, 2);
  EXPECT_EQ(zip_declared_entry_count(bytes), 123'456u);
  // Zero bytes hold no end record signature, and three bytes are too short for one.
  EXPECT_EQ(zip_declared_entry_count(Bytes(100, 0)), std::nullopt);
  EXPECT_EQ(zip_declared_entry_count(Bytes(3, 0)), std::nullopt);
  // The comment the record announces must fit in what follows it.
  auto cut = make_zip({{"a", "b"}});
  // The last two bytes of the end record are its comment length. Setting it to 5 announces five
  // comment bytes that do not exist.
  cut[cut.size() - 2] = 5;
  EXPECT_EQ(zip_declared_entry_count(cut), std::nullopt);
  cut[cut.size() - 2] = 0;
  cut.push_back('!');
  // A byte after an empty comment does not stop the record from being found.
  EXPECT_EQ(zip_declared_entry_count(cut), 1u);
}

TEST(ZipErrorText, SwedishWithTheSystemsOrZlibsReason) {
  constexpr int Z_DATA_ERROR = -3;  // zlib's code for damaged deflate data
  // The expected text is libzip's own text for a read error, followed by the system's text for
  // EIO.
  const std::string read_error = std::string("läsfel: Read error: ") + std::strerror(EIO);
  const struct {
    const char* name;
    int code;
    int system;
    std::string text;
  } cases[] = {
      {"not an archive", ZIP_ER_NOZIP, 0, "filen är inget ZIP-arkiv"},
      {"inconsistent", ZIP_ER_INCONS, 0, "ZIP-arkivet är skadat"},
      {"cut short", ZIP_ER_EOF, 0, "ZIP-arkivet tar slut för tidigt"},
      {"checksum", ZIP_ER_CRC, 0, "kontrollsumman stämmer inte (skadade data)"},
      {"inflating", ZIP_ER_ZLIB, Z_DATA_ERROR,
       "komprimerade data är skadade: Zlib error: data error"},
      {"method", ZIP_ER_COMPNOTSUPP, 0, "komprimeringsmetoden stöds inte"},
      {"encryption", ZIP_ER_ENCRNOTSUPP, 0, "krypteringsmetoden stöds inte"},
      {"memory", ZIP_ER_MEMORY, 0, "slut på minne"},
      {"read, with the system's reason", ZIP_ER_READ, EIO, read_error},
      {"a fault a user does not meet", ZIP_ER_INVAL, 0, "Invalid argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zip_error_t error;
    // Each case starts from a fresh error, and zip_error_fini releases whatever text the error
    // built.
    zip_error_init(&error);
    zip_error_set(&error, c.code, c.system);
    EXPECT_EQ(detail::zip_error_text(&error), c.text);
    zip_error_fini(&error);
  }
}

TEST(ZipErrorText, ADamagedMemberReadsInSwedish) {
  auto bytes = make_zip({{"a.xml", std::string(100'000, 'x')}});
  // Garble the member's deflate data, past its local header and name.
  const std::size_t data = 30 + (bytes[26] | bytes[27] << 8) + (bytes[28] | bytes[29] << 8);
  for (std::size_t i = data + 4; i < data + 12; ++i) bytes[i] ^= 0x5A;
  auto archive = ZipArchive::open(bytes);
  ASSERT_TRUE(archive) << archive.error().message;
  const auto read = archive->read(archive->find("a.xml")->index, 1 << 20);
  ASSERT_FALSE(read);
  // opened is true: the entry opened, and the failure came while inflating.
  EXPECT_TRUE(read.error().opened);
  EXPECT_EQ(read.error().message, "komprimerade data är skadade: Zlib error: data error");
  // Bytes with no end record are refused when the archive is opened.
  EXPECT_EQ(ZipArchive::open(Bytes(100, 'z')).error().message, "filen är inget ZIP-arkiv");
}

}  // namespace
}  // namespace tavro::platform
