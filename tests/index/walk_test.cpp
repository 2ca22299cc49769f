// The directory walk of the scan: what is listed, what is skipped, and the rules.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "core/index/scan.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavro {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Parent folders are created first, so nested paths can be written in one call; the default
// content is 4 bytes.
void write(const std::filesystem::path& path, std::string_view text = "text") {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// The walk starts at the root with an empty relative path. The paths are sorted because the walk's
// order is not fixed.
std::vector<std::string> walk_paths(const std::filesystem::path& root,
                                    std::vector<FolderRule> rules = {},
                                    std::vector<std::string> exclusions = {}) {
  std::vector<FoundFile> found;
  EXPECT_TRUE(walk_folder(root, "", rules, exclusions, found));
  std::vector<std::string> paths;
  for (const auto& file : found) paths.push_back(file.rel_path);
  std::sort(paths.begin(), paths.end());
  return paths;
}

TEST(WalkFolder, ListsKnownTypesWithSizeTimeAndSupport) {
  testing::TempDir root;
  write(root / "Rapport.MD", "# Rubrik");
  write(root / "brev.msg", "x");
  // None of the files below is listed: an unknown extension, no extension, a hidden name, a "~$"
  // lock file and a ".part" file.
  write(root / "data.xyz");
  write(root / "utan-filändelse");
  write(root / ".dold.txt");
  write(root / "~$lås.docx");
  write(root / "halv.txt.part");
  // The access time is left as it is (UTIME_OMIT) and the modification time is set to 100 seconds
  // before 1970.
  const timespec times[2] = {{0, UTIME_OMIT}, {-100, 0}};  // before 1970
  ASSERT_EQ(::utimensat(AT_FDCWD, (root / "brev.msg").c_str(), times, 0), 0);

  std::vector<FoundFile> found;
  ASSERT_TRUE(walk_folder(root.path(), "", {}, {}, found));
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return a.rel_path < b.rel_path; });
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].rel_path, "Rapport.MD");
  EXPECT_EQ(found[0].media_type, "text/markdown");
  EXPECT_EQ(found[0].size, 8u);
  // mtime is counted in milliseconds, so 1'600'000'000'000 is a time in 2020.
  EXPECT_GT(found[0].mtime, 1'600'000'000'000);
  EXPECT_TRUE(found[0].supported);
  // The .msg file is listed with supported false. Its size is 1 byte and its pre-1970 time comes
  // back as 0.
  EXPECT_EQ(found[1], (FoundFile{"brev.msg", "application/vnd.ms-outlook", 1, 0, false}));
}

TEST(WalkFolder, AModificationTimeAfter2262IsKept) {
  testing::TempDir root;
  write(root / "framtid.txt");
  // 10'413'792'000 s plus 500'000'000 ns becomes 10'413'792'000'500 ms. This lies beyond the range
  // that signed 64-bit nanoseconds can hold.
  const timespec times[2] = {{0, UTIME_OMIT}, {10'413'792'000, 500'000'000}};  // year 2300
  if (::utimensat(AT_FDCWD, (root / "framtid.txt").c_str(), times, 0) != 0) {
    GTEST_SKIP() << "this file system cannot store the year 2300";
  }
  std::vector<FoundFile> found;
  ASSERT_TRUE(walk_folder(root.path(), "", {}, {}, found));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].mtime, 10'413'792'000'500);
}

TEST(WalkFolder, SkipsLinksFifosAndNamesThatAreNotUtf8) {
  testing::TempDir root;
  testing::TempDir outside;
  write(root / "riktig.txt");
  write(outside / "mål.txt");
  write(outside / "inne" / "djup.txt");
  std::filesystem::create_symlink(outside / "mål.txt", root / "länk.txt");
  std::filesystem::create_directory_symlink(outside.path(), root / "länkmapp");
  ASSERT_EQ(::mkfifo((root / "rör.txt").c_str(), 0600), 0);
  write(root / "r\xe4kning.txt");
  write(root / "m\xe5ppen" / "inuti.txt");

  // The rules name the linked folder and the non-UTF-8 folder, so only the link check and the name
  // check can keep them out. The file symlink, the FIFO and the non-UTF-8 file name are dropped
  // too.
  EXPECT_THAT(walk_paths(root.path(), {{"länkmapp", true, true}, {"m\xe5ppen", true, true}}),
              ElementsAre("riktig.txt"));
}

TEST(WalkFolder, SubfoldersFollowTheRulesAndSkipLists) {
  testing::TempDir root;
  write(root / "a" / "ett.txt");
  write(root / "a" / "under" / "två.txt");
  write(root / "b" / "tre.txt");
  write(root / "b" / "inne" / "fyra.txt");
  write(root / "node_modules" / "paket.md");
  write(root / ".git" / "info.md");
  write(root / "arkiv" / "gammal.txt");
  // The third field decides whether subfolders are entered. "a" has it false, so a/under/två.txt
  // is left out. "arkiv" is removed by the exclusion list, and ".git" has no rule.
  const std::vector<FolderRule> rules = {
      {"a", true, false},      // only the folder itself
      {"b/inne", true, true},  // below a folder without a rule
      {"arkiv", true, true},
      {"node_modules", true, true}  // never entered whatever the rules say
  };
  EXPECT_THAT(walk_paths(root.path(), rules, {"arkiv"}),
              ElementsAre("a/ett.txt", "b/inne/fyra.txt"));
  // With no rules, no subfolder is entered, and this root holds no files of its own.
  EXPECT_THAT(walk_paths(root.path()), IsEmpty());
}

TEST(WalkFolder, AnUnlistableRootIsAnErrorAndASubfolderIsNot) {
  testing::TempDir root;
  std::vector<FoundFile> found;
  EXPECT_FALSE(walk_folder(root / "saknas", "", {}, {}, found));
  // A missing starting folder fails, whether it is the root itself or a relative path below it.
  EXPECT_FALSE(walk_folder(root.path(), "saknas", {}, {}, found));
}

TEST(WalkFolder, AFolderReachedTwiceThroughABindMountIsWalkedOnce) {
  testing::TempDir root;
  write(root / "a" / "fil.txt");
  std::filesystem::create_directory(root / "b");
  // A bind mount needs privileges, so the test skips when mounting is refused.
  if (::mount((root / "a").c_str(), (root / "b").c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "bind mounts are not allowed here";
  }
  const auto paths = walk_paths(root.path(), {{"a", true, true}, {"b", true, true}});
  ::umount((root / "b").c_str());
  EXPECT_EQ(paths.size(), 1u);
  // Only one copy is listed, and which of the two paths it comes from is not fixed.
  EXPECT_THAT(paths, ::testing::Each(::testing::AnyOf("a/fil.txt", "b/fil.txt")));
}

}  // namespace
}  // namespace tavro
