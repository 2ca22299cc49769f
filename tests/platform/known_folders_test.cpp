/*
 * Tests how the user's special folders are found. parse_user_dirs is fed the text of a user-dirs
 * file together with a home folder, and the tests check which entries it resolves. user_folders is
 * run in child processes with HOME and XDG_CONFIG_HOME pointed at a temporary tree, so an absent
 * file, a folder in the file's place, or exhausted descriptors can each be seen. program_dir is
 * checked against the location of this test binary.
 */
#include "platform/fs/known_folders.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/support/descriptor_limit.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavro::platform {
namespace {

TEST(UserDirs, ParsesHomeRelativeAndAbsoluteEntries) {
  // A leading $HOME is replaced by the home argument and an absolute path is kept as it is. The
  // trailing slash is dropped and the comment line is ignored. Non-ASCII names come through
  // unchanged, so "$HOME/Hämtade filer/" becomes "/home/anna/Hämtade filer".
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
  // "$HOME/" and "$HOME" both name the home folder itself, and both leave the entry empty. An
  // unquoted relative value is not taken either. The music entry is present but is not one of the
  // fields checked.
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

// Read in a child, whose environment and descriptor limit are its own: the file's
// absence or fault leaves the entries absent, running out of descriptors is no answer.
TEST(UserDirs, AFileThisProcessCouldNotOpenIsNoAnswer) {
  testing::TempDir home;
  std::filesystem::create_directories(home / "config");
  std::ofstream(home / "config" / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Dokument\"\n";
  // This makes a directory with the file's name, so the configuration path exists but cannot be
  // read as a file.
  std::filesystem::create_directories(home / "folder-config" / "user-dirs.dirs");
  struct Case {
    const char* name;
    const char* config;
    std::optional<int> free_descriptors;
    std::string report;
  };
  // Each case sets XDG_CONFIG_HOME to one of the trees above. The last case runs with no free
  // descriptors and expects the errno text rather than the absent answer.
  const Case cases[] = {
      {"read", "config", std::nullopt, (home / "Dokument").string()},
      {"no file", "no-config", std::nullopt, "ingen"},
      {"a folder in its place", "folder-config", std::nullopt, "ingen"},
      {"out of descriptors", "config", 0, "fel " + std::to_string(EMFILE)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The lambda runs in a child under the given descriptor limit, where std::nullopt means no
    // limit, and its returned string is the report. The setenv calls therefore never touch this
    // process's environment.
    const std::string report = testing::report_from_child(c.free_descriptors, [&] {
      ::setenv("HOME", home.path().c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", (home / c.config).c_str(), 1);
      const auto folders = user_folders();
      // A failed lookup reports "fel" followed by its errno value. A successful lookup with no
      // documents entry reports "ingen", so the two outcomes stay distinguishable.
      if (!folders) return "fel " + std::to_string(folders.error().value());
      return folders->documents ? folders->documents->string() : std::string("ingen");
    });
    EXPECT_EQ(report, c.report);
  }
}

TEST(ProgramDir, IsTheFolderOfTheRunningTest) {
  const auto dir = program_dir();
  ASSERT_TRUE(dir.has_value());
  // The program folder must hold this test's own executable, which is named platform_fs_test.
  EXPECT_TRUE(std::filesystem::exists(*dir / "platform_fs_test"));
}

}  // namespace
}  // namespace tavro::platform
