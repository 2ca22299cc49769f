// folder_size: regular files counted, links never followed, failures counted as 0 but a
// shortage of this process, which is the count's error.
#include "platform/fs/folder_size.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/descriptor_limit.hpp"
#include "tests/support/shortage.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavro::platform {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path, std::size_t bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
}

TEST(FolderSize, CountsFilesBelowWithoutFollowingLinks) {
  testing::TempDir dir;
  write_file(dir / "top" / "a.txt", 10);
  write_file(dir / "top" / "deep" / "deeper" / "b.bin", 32);
  write_file(dir / "elsewhere" / "large.bin", 50'000);
  fs::create_symlink(dir / "elsewhere" / "large.bin", dir / "top" / "file-link");
  fs::create_symlink(dir / "elsewhere", dir / "top" / "folder-link");

  EXPECT_EQ(folder_size(dir / "top"), 42u);
  EXPECT_EQ(folder_size(dir / "top" / "a.txt"), 10u);
  EXPECT_EQ(folder_size(dir / "top" / "file-link"), 0u);
  EXPECT_EQ(folder_size(dir / "top" / "folder-link"), 0u);
  EXPECT_EQ(folder_size(dir / "missing"), 0u);
  EXPECT_EQ(folder_size(""), 0u);
}

// A folder that cannot be opened or listed for its rights, its drive or its absence
// counts 0; this process short of descriptors or memory anywhere below fails the count,
// since the sum without that folder would read as the size.
TEST(FolderSize, AShortageIsTheErrorWhereAnUnreadableFolderCountsNothing) {
  testing::TempDir dir;
  const auto top = dir / "top";
  write_file(top / "a.txt", 10);
  write_file(top / "deep" / "b.bin", 32);
  struct Place {
    const char* name;
    testing::FolderFault fault;
    std::uint64_t size;  // when the error is the folder's own
  } places[] = {
      {"opening the folder", [&](auto& f, std::errc e) { f.fail_open(top, e); }, 0},
      {"opening a subfolder", [&](auto& f, std::errc e) { f.fail_open(top / "deep", e); }, 10},
      {"listing the folder", [&](auto& f, std::errc e) { f.fail_listing(top, 0, e); }, 0},
      {"listing a subfolder", [&](auto& f, std::errc e) { f.fail_listing(top / "deep", 0, e); },
       10},
  };
  for (const auto& place : places) {
    testing::for_each_error(
        place.name, testing::SHORTAGE_ERRORS, place.fault, [&](auto& folders, std::errc error) {
          EXPECT_EQ(folder_size(top, folders), std::unexpected(std::make_error_code(error)));
        });
    testing::for_each_error(
        place.name, testing::FOLDER_ERRORS, place.fault,
        [&](auto& folders, std::errc) { EXPECT_EQ(folder_size(top, folders), place.size); });
  }
}

// Descriptors running out for real: a few levels of a deep folder are not its size.
TEST(FolderSize, RunningOutOfDescriptorsFailsTheCount) {
  testing::TempDir dir;
  std::filesystem::path deep = dir / "top";
  for (int level = 0; level < 12; ++level) {
    deep /= "d";
    write_file(deep / "fil.bin", 1);
  }
  ASSERT_EQ(folder_size(dir / "top"), 12u);
  const int code = testing::exit_code_short_of_descriptors(3, [&] {
    const auto size = folder_size(dir / "top");
    if (size) return 1;
    return size.error() == std::errc::too_many_files_open ? 0 : 2;
  });
  EXPECT_EQ(code, 0) << "1: a size came back, 2: another error";
}

}  // namespace
}  // namespace tavro::platform
