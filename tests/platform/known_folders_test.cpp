#include "platform/fs/known_folders.hpp"

#include <gtest/gtest.h>

namespace tavro::platform {
namespace {

TEST(UserDirs, ParsesHomeRelativeAndAbsoluteEntries) {
  const auto folders = parse_user_dirs(
      "# written by xdg-user-dirs-update\n"
      "XDG_DESKTOP_DIR=\"$HOME/Skrivbord\"\n"
      "XDG_DOCUMENTS_DIR=\"/data/Dokument\"\n"
      "XDG_DOWNLOAD_DIR=\"$HOME/Hämtade filer/\"\n",
      "/home/anna");
  EXPECT_EQ(folders.desktop, "/home/anna/Skrivbord");
  EXPECT_EQ(folders.documents, "/data/Dokument");
  EXPECT_EQ(folders.downloads, "/home/anna/Hämtade filer");
}

TEST(UserDirs, MissingOrHomeEntriesStayAbsent) {
  const auto folders = parse_user_dirs(
      "XDG_DESKTOP_DIR=\"$HOME/\"\n"
      "XDG_DOCUMENTS_DIR=\"$HOME\"\n"
      "XDG_MUSIC_DIR=\"$HOME/Musik\"\n"
      "XDG_DOWNLOAD_DIR=relative\n",
      "/home/anna");
  EXPECT_FALSE(folders.desktop);
  EXPECT_FALSE(folders.documents);
  EXPECT_FALSE(folders.downloads);
}

TEST(ProgramDir, IsTheFolderOfTheRunningTest) {
  const auto dir = program_dir();
  ASSERT_TRUE(dir.has_value());
  EXPECT_TRUE(std::filesystem::exists(*dir / "platform_fs_test"));
}

}  // namespace
}  // namespace tavro::platform
