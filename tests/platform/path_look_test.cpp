// Looking at the program's own files: nothing there is told from a look that fails.
#include "platform/fs/path_look.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "tests/support/descriptor_limit.hpp"
#include "tests/support/failing_looks.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavro::platform {
namespace {

// path_status yields a value with kind and size when something exists. ENOENT and ENOTDIR both
// yield an empty optional, and any other failed look is returned as its errno.
TEST(PathStatus, NothingThereIsNoneAndAFailingLookIsTheError) {
  testing::TempDir dir;
  std::ofstream(dir / "fil") << "12345";
  const auto file = path_status(dir / "fil");
  ASSERT_TRUE(file && *file);
  EXPECT_EQ((*file)->kind, PathKind::File);
  EXPECT_EQ((*file)->size, 5u);
  EXPECT_EQ(path_status(dir.path()).value()->kind, PathKind::Folder);
  EXPECT_EQ(path_status(dir / "borta"), std::nullopt) << "ENOENT";
  EXPECT_EQ(path_status(dir / "fil" / "under"), std::nullopt) << "ENOTDIR";

  testing::FailingLooks looks;
  // Each injected code, whether a shortage, access or I/O failure, comes back as the error instead
  // of reading as "nothing there".
  for (const int code : {ENOMEM, EMFILE, EACCES, EIO}) {
    SCOPED_TRACE(code);
    looks.fail(dir / "fil", code);
    const auto failed = path_status(dir / "fil");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().value(), code);
  }
}

TEST(ReadWholeFile, NothingThereIsNoneAndAFailingReadIsTheError) {
  testing::TempDir dir;
  std::ofstream(dir / "fil") << "text";
  EXPECT_EQ(read_whole_file(dir / "fil"), "text");
  // A missing file is absent, but a folder fails with EISDIR rather than being treated as absent.
  EXPECT_EQ(read_whole_file(dir / "borta"), std::nullopt);
  const auto folder = read_whole_file(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().value(), EISDIR);
  // Out of descriptors for real: the file is there all the same.
  const std::string report = testing::report_from_child(0, [&] {
    const auto read = read_whole_file(dir / "fil");
    return read ? "läst" : std::to_string(read.error().value());
  });
  EXPECT_EQ(report, std::to_string(EMFILE));
}

}  // namespace
}  // namespace tavro::platform
