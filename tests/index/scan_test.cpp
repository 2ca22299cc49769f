// The directory walk of the scan: what is listed, what is skipped, and the rules.
#include "core/index/scan.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>

#include "tests/support/descriptor_limit.hpp"
#include "tests/support/failing_folders.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavro {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

void write(const std::filesystem::path& path, std::string_view text = "text") {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

std::vector<std::string> walk_paths(const std::filesystem::path& root,
                                    std::vector<FolderRule> rules = {},
                                    std::vector<std::string> exclusions = {}) {
  const auto walked = walk_folder(root, "", rules, exclusions);
  EXPECT_TRUE(walked);
  if (!walked) return {};
  EXPECT_THAT(walked->incomplete, IsEmpty());
  std::vector<std::string> paths;
  for (const auto& file : walked->files) paths.push_back(file.rel_path);
  std::sort(paths.begin(), paths.end());
  return paths;
}

TEST(WalkFolder, ListsKnownTypesWithSizeTimeAndSupport) {
  testing::TempDir root;
  write(root / "Rapport.MD", "# Rubrik");
  write(root / "brev.msg", "x");
  write(root / "data.xyz");
  write(root / "utan-filändelse");
  write(root / ".dold.txt");
  write(root / "~$lås.docx");
  write(root / "halv.txt.part");
  const timespec times[2] = {{0, UTIME_OMIT}, {-100, 0}};  // before 1970
  ASSERT_EQ(::utimensat(AT_FDCWD, (root / "brev.msg").c_str(), times, 0), 0);

  auto walked = walk_folder(root.path(), "", {}, {});
  ASSERT_TRUE(walked);
  auto& found = walked->files;
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return a.rel_path < b.rel_path; });
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].rel_path, "Rapport.MD");
  EXPECT_EQ(found[0].media_type, "text/markdown");
  EXPECT_EQ(found[0].size, 8u);
  EXPECT_GT(found[0].mtime, 1'600'000'000'000);
  EXPECT_TRUE(found[0].supported);
  EXPECT_EQ(found[1], (FoundFile{"brev.msg", "application/vnd.ms-outlook", 1, 0, false}));
}

TEST(WalkFolder, AModificationTimeAfter2262IsKept) {
  testing::TempDir root;
  write(root / "framtid.txt");
  const timespec times[2] = {{0, UTIME_OMIT}, {10'413'792'000, 500'000'000}};  // year 2300
  if (::utimensat(AT_FDCWD, (root / "framtid.txt").c_str(), times, 0) != 0) {
    GTEST_SKIP() << "this file system cannot store the year 2300";
  }
  const auto walked = walk_folder(root.path(), "", {}, {});
  ASSERT_TRUE(walked);
  ASSERT_EQ(walked->files.size(), 1u);
  EXPECT_EQ(walked->files[0].mtime, 10'413'792'000'500);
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
  const std::vector<FolderRule> rules = {
      {"a", true, false},      // only the folder itself
      {"b/inne", true, true},  // below a folder without a rule
      {"arkiv", true, true},
      {"node_modules", true, true}  // never entered whatever the rules say
  };
  EXPECT_THAT(walk_paths(root.path(), rules, {"arkiv"}),
              ElementsAre("a/ett.txt", "b/inne/fyra.txt"));
  EXPECT_THAT(walk_paths(root.path()), IsEmpty());
}

TEST(WalkFolder, AnUnlistableRootIsAnErrorAndASubfolderIsNot) {
  testing::TempDir root;
  EXPECT_FALSE(walk_folder(root / "saknas", "", {}, {}));
  EXPECT_FALSE(walk_folder(root.path(), "saknas", {}, {}));
}

// Folders that could not be listed whole are reported, so their files are not taken
// for gone: those that cannot be read (their drive failed, their rights) are away, every
// file listed in them left out; folders that are gone (or became something else) are
// neither.
TEST(WalkFolder, FoldersNotListedWholeAreIncomplete) {
  struct Case {
    const char* name;
    std::function<void(testing::FailingFolders&, const std::filesystem::path&)> fault;
    std::vector<std::string> incomplete;
    std::vector<std::string> unreachable = {};  // cannot be read
    std::vector<std::string> files = {};        // the walk's files, when they are certain
  } cases[] = {
      {"unreadable subfolder",
       [](auto& f, const auto& root) {
         f.fail_open(root / "a" / "sub", std::errc::permission_denied);
       },
       {},
       {"a/sub"},
       {"top.txt", "a/ett.txt", "a/två.txt"}},
      {"listing fails part-way for its drive",
       [](auto& f, const auto& root) { f.fail_listing(root / "a", 1, std::errc::io_error); },
       {},
       {"a"},
       {"top.txt"}},  // what it listed first is left out too
      {"subfolder's drive fails opening it",
       [](auto& f, const auto& root) {
         f.fail_open(root / "a" / "sub", std::errc::no_such_device);
       },
       {},
       {"a/sub"},
       {"top.txt", "a/ett.txt", "a/två.txt"}},
      {"listing fails part-way for its rights",
       [](auto& f, const auto& root) {
         f.fail_listing(root / "a", 1, std::errc::permission_denied);
       },
       {},
       {"a"},
       {"top.txt"}},
      {"subfolder vanished",
       [](auto& f, const auto& root) {
         f.fail_open(root / "a" / "sub", std::errc::no_such_file_or_directory);
       },
       {},
       {},
       {"top.txt", "a/ett.txt", "a/två.txt"}},
      {"subfolder became a link",
       [](auto& f, const auto& root) {
         f.fail_open(root / "a" / "sub", std::errc::too_many_symbolic_link_levels);
       },
       {},
       {},
       {"top.txt", "a/ett.txt", "a/två.txt"}},
  };
  testing::TempDir root;
  write(root / "top.txt");
  write(root / "a" / "ett.txt");
  write(root / "a" / "två.txt");
  write(root / "a" / "sub" / "tre.txt");
  const std::vector<FolderRule> rules = {{"a", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FailingFolders folders;
    c.fault(folders, root.path());
    const auto walked = walk_folder(root.path(), "", rules, {}, folders);
    ASSERT_TRUE(walked);
    EXPECT_EQ(walked->incomplete, c.incomplete);
    EXPECT_EQ(walked->unreachable, c.unreachable);
    if (!c.files.empty()) {
      std::vector<std::string> files;
      for (const auto& file : walked->files) files.push_back(file.rel_path);
      EXPECT_THAT(files, ::testing::UnorderedElementsAreArray(c.files));
    }
  }
}

// A root whose listing fails part-way for its drive or its rights is away, as one that
// cannot be opened. This process short of descriptors or memory anywhere in the walk,
// opening a folder or listing it, ends the walk with that error: it says nothing.
TEST(WalkFolder, ARootListingThatFailsPartWayIsAnError) {
  testing::TempDir root;
  write(root / "top.txt");
  write(root / "andra.txt");
  write(root / "a" / "sub" / "tre.txt");
  const std::vector<FolderRule> rules = {{"a", true, true}};
  for (const auto error : {std::errc::io_error, std::errc::permission_denied}) {
    SCOPED_TRACE(std::make_error_code(error).message());
    testing::FailingFolders folders;
    folders.fail_listing(root.path(), 1, error);
    const auto away = walk_folder(root.path(), "", {}, {}, folders);
    ASSERT_FALSE(away);
    EXPECT_EQ(away.error(), error);
  }

  for (const auto error : {std::errc::too_many_files_open, std::errc::too_many_files_open_in_system,
                           std::errc::not_enough_memory}) {
    SCOPED_TRACE(std::make_error_code(error).message());
    const std::function<void(testing::FailingFolders&)> faults[] = {
        [&](auto& f) { f.fail_listing(root.path(), 1, error); },
        [&](auto& f) { f.fail_open(root / "a", error); },
        [&](auto& f) { f.fail_open(root / "a" / "sub", error); },
        [&](auto& f) { f.fail_listing(root / "a" / "sub", 0, error); },
    };
    for (const auto& fault : faults) {
      testing::FailingFolders folders;
      fault(folders);
      const auto short_of = walk_folder(root.path(), "", rules, {}, folders);
      ASSERT_FALSE(short_of);
      EXPECT_EQ(short_of.error(), error);
    }
  }
}

// Descriptors run out for real: the walk ends with that error, passing no folder over
// as empty.
TEST(WalkFolder, RunningOutOfDescriptorsEndsTheWalk) {
  testing::TempDir root;
  std::filesystem::path folder = root.path();
  std::string rel;
  for (int depth = 0; depth < 40; ++depth) {
    folder /= "d";
    rel += rel.empty() ? "d" : "/d";
    write(folder / "fil.txt");
  }
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    // Enough for a few levels, not 40.
    if (!testing::leave_free_descriptors(6)) ::_exit(2);
    const std::vector<FolderRule> rules = {{"d", true, true}};
    const auto walked = walk_folder(root.path(), "", rules, {});
    const std::string report = walked ? "listad" : walked.error().message();
    if (::write(pipe_fds[1], report.data(), report.size()) < 0) ::_exit(3);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string report;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, n);
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(report, std::make_error_code(std::errc::too_many_files_open).message());
}

TEST(WalkFolder, AFolderReachedTwiceThroughABindMountIsWalkedOnce) {
  testing::TempDir root;
  write(root / "a" / "fil.txt");
  std::filesystem::create_directory(root / "b");
  if (::mount((root / "a").c_str(), (root / "b").c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "bind mounts are not allowed here";
  }
  const auto paths = walk_paths(root.path(), {{"a", true, true}, {"b", true, true}});
  ::umount((root / "b").c_str());
  EXPECT_EQ(paths.size(), 1u);
  EXPECT_THAT(paths, ::testing::Each(::testing::AnyOf("a/fil.txt", "b/fil.txt")));
}

}  // namespace
}  // namespace tavro
