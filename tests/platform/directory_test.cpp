/*
 * Tests the directory layer against real temporary folders. look_at_folder sorts a path into
 * folder, missing or other. Directory::open gives a handle whose next() yields one entry at a time
 * (name, kind, size, time, inode) until it returns none, and next_folder_name yields only real
 * subfolders. open_subfolder opens a child by its bare name. Each listing test drains the handle
 * and then checks that error() is clear, so a listing that ended on a failure rather than at its
 * end would show there.
 */
#include "platform/fs/directory.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <set>

#include "tests/support/temp_dir.hpp"

namespace tavro::platform {
namespace {

// Calls next() until it returns no entry; keying by name makes the order of the listing
// irrelevant, and a name seen twice would keep only its last kind.
std::map<std::string, EntryKind> list_all(Directory& dir) {
  std::map<std::string, EntryKind> out;
  while (auto entry = dir.next()) out[entry->name] = entry->kind;
  return out;
}

// One look at a path: a folder (a link to one too, as the system follows it), nothing
// there, or something that is not a folder.
TEST(LookAtFolder, FolderMissingOrSomethingElse) {
  testing::TempDir dir;
  std::filesystem::create_directory(dir / "mapp");
  std::ofstream(dir / "fil.txt") << "x";
  std::filesystem::create_directory_symlink(dir / "mapp", dir / "länk");
  EXPECT_EQ(look_at_folder(dir / "mapp"), FolderLook::Folder);
  EXPECT_EQ(look_at_folder(dir / "länk"), FolderLook::Folder);
  EXPECT_EQ(look_at_folder(dir / "saknas"), FolderLook::Missing);
  EXPECT_EQ(look_at_folder(dir / "fil.txt"), FolderLook::Missing);
  EXPECT_EQ(look_at_folder(dir / "fil.txt" / "under"), FolderLook::Missing);  // ENOTDIR
}

TEST(Directory, ListsEntriesWithoutFollowingLinks) {
  testing::TempDir tmp;
  std::filesystem::create_directory(tmp / "mapp");
  std::ofstream(tmp / "fil.txt") << "hej";
  std::filesystem::create_directory_symlink(tmp / "mapp", tmp / "länk");
  std::filesystem::create_symlink(tmp / "finns-inte", tmp / "trasig");
  ASSERT_EQ(::mkfifo((tmp / "rör").c_str(), 0600), 0);
  std::ofstream(tmp / "r\xe4kning") << "";  // not UTF-8: listed as the bytes it is

  auto dir = Directory::open(tmp.path());
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(list_all(*dir), (std::map<std::string, EntryKind>{
                                {"mapp", EntryKind::Directory},
                                {"fil.txt", EntryKind::File},
                                {"länk", EntryKind::Symlink},
                                {"trasig", EntryKind::Symlink},
                                {"rör", EntryKind::Other},
                                {"r\xe4kning", EntryKind::File},
                            }));
  // Checked after draining: the empty result that ended the loop must be the listing's end, not a
  // failure.
  EXPECT_FALSE(dir->error());
}

TEST(Directory, FolderNamesAreTheRealFoldersOnly) {
  testing::TempDir tmp;
  std::filesystem::create_directory(tmp / "mapp");
  std::filesystem::create_directory(tmp / ".dold");
  std::ofstream(tmp / "fil.txt") << "hej";
  std::filesystem::create_directory_symlink(tmp / "mapp", tmp / "länk");
  ASSERT_EQ(::mkfifo((tmp / "rör").c_str(), 0600), 0);

  auto dir = Directory::open(tmp.path());
  ASSERT_TRUE(dir.has_value());
  std::set<std::string> names;
  while (auto name = dir->next_folder_name()) names.insert(*name);
  // The link to "mapp", the file and the FIFO are left out, while a name starting with a dot is
  // kept like any other folder.
  EXPECT_EQ(names, (std::set<std::string>{"mapp", ".dold"}));
  EXPECT_FALSE(dir->error());
}

TEST(Directory, EntryCarriesSizeAndTime) {
  testing::TempDir tmp;
  std::ofstream(tmp / "fil.txt") << "hejsan";
  auto dir = Directory::open(tmp.path());
  ASSERT_TRUE(dir.has_value());
  const auto entry = dir->next();
  ASSERT_TRUE(entry.has_value());
  struct stat info {};
  ASSERT_EQ(::stat((tmp / "fil.txt").c_str(), &info), 0);
  EXPECT_EQ(entry->size, 6u);
  // The expected time is whole seconds times 1000 plus the nanoseconds truncated to milliseconds,
  // e.g. 5 s and 999,999,999 ns give 5999.
  EXPECT_EQ(entry->mtime_ms, info.st_mtim.tv_sec * 1'000LL + info.st_mtim.tv_nsec / 1'000'000);
  EXPECT_EQ(entry->inode, info.st_ino);
  // The folder holds one file, so a second next() must find nothing.
  EXPECT_FALSE(dir->next().has_value());
}

TEST(Directory, SubfoldersOpenOnlyWhenRealFolders) {
  testing::TempDir tmp;
  std::filesystem::create_directories(tmp / "mapp" / "inre");
  std::filesystem::create_directory_symlink(tmp / "mapp", tmp / "länk");
  std::ofstream(tmp / "fil") << "";
  auto dir = Directory::open(tmp.path());
  ASSERT_TRUE(dir.has_value());

  auto sub = dir->open_subfolder("mapp");
  ASSERT_TRUE(sub.has_value());
  EXPECT_EQ(list_all(*sub), (std::map<std::string, EntryKind>{{"inre", EntryKind::Directory}}));

  // Only a plain name of a real child folder opens: a link to a folder, a file, a missing name,
  // the empty name, the two dot entries and a path with a separator are all refused.
  for (const std::string_view refused : {"länk", "fil", "saknas", "", ".", "..", "mapp/inre"}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(dir->open_subfolder(refused).has_value());
  }
  // A missing folder reports ENOENT as its error code, while opening a file as a folder just
  // fails.
  EXPECT_EQ(Directory::open(tmp / "saknas").error(),
            std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_FALSE(Directory::open(tmp / "fil").has_value());
}

}  // namespace
}  // namespace tavro::platform
