// The in-memory ZIP writer: members in order, Deflate with the fixed time, nothing
// beyond the members, and the names it must refuse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/zip/writer.hpp"
#include "tests/platform/read_zip.hpp"

namespace tavro::platform {
namespace {

TEST(WriteZip, MembersInOrderDeflatedWithTheFixedTime) {
  const std::string large(100'000, 'x');
  const std::vector<ZipEntry> entries = {
      {"[Content_Types].xml", "<Types/>"},
      {"word/document.xml", large},
      {"empty", ""},
      {"mapp/åäö.txt", "å"},
  };
  // The entries include a large member, an empty member and a name with non-ASCII letters.
  auto archive = write_zip(entries);
  ASSERT_TRUE(archive.has_value()) << archive.error().message;
  // Deflate shrinks the repeated text; the archive is not a stored copy.
  EXPECT_LT(archive->size(), 2'000u);

  // The archive is read back by an independent test reader rather than by the writer's own code.
  auto contents = testing::read_zip(*archive);
  ASSERT_TRUE(contents.has_value());
  ASSERT_EQ(contents->members.size(), entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(entries[i].name);
    const auto& member = contents->members[i];
    EXPECT_EQ(member.name, entries[i].name);
    EXPECT_EQ(member.bytes, entries[i].bytes);
    // Method 8 is Deflate, used even for the empty member.
    EXPECT_EQ(member.method, 8);
    EXPECT_EQ(member.dos_date, 0x21);  // 1980-01-01
    EXPECT_EQ(member.dos_time, 0);
    // No extra fields are written for any member.
    EXPECT_EQ(member.extra_length, 0);
  }
  // The archive has no comment.
  EXPECT_EQ(contents->comment, "");
}

TEST(WriteZip, SameMembersGiveTheSameBytes) {
  const std::vector<ZipEntry> entries = {{"a.xml", "<a/>"}, {"b.xml", "<b>text</b>"}};
  // The fixed time and fixed method make the output depend only on the entries, so two writes give
  // equal bytes.
  EXPECT_EQ(write_zip(entries), write_zip(entries));
}

TEST(WriteZip, NoMembersIsTheEndRecordAlone) {
  auto archive = write_zip({});
  ASSERT_TRUE(archive.has_value());
  // 22 bytes is the size of an end-of-central-directory record without a comment.
  EXPECT_EQ(archive->size(), 22u);
  auto contents = testing::read_zip(*archive);
  ASSERT_TRUE(contents.has_value());
  EXPECT_TRUE(contents->members.empty());
}

TEST(WriteZip, EmptyOrRepeatedNamesAreRefused) {
  const std::vector<ZipEntry> empty_name = {{"", "x"}};
  const std::vector<ZipEntry> repeated = {{"a.xml", "1"}, {"a.xml", "2"}};
  // An empty name is refused.
  EXPECT_FALSE(write_zip(empty_name).has_value());
  auto result = write_zip(repeated);
  ASSERT_FALSE(result.has_value());
  // The error message names the repeated member.
  EXPECT_NE(result.error().message.find("a.xml"), std::string::npos);
}

}  // namespace
}  // namespace tavro::platform
