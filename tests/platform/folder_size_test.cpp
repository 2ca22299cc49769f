// folder_size: regular files counted, links never followed, failures counted as 0.
#include "platform/fs/folder_size.hpp"

#include <gtest/gtest.h>

#include <fstream>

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

}  // namespace
}  // namespace tavro::platform
