// Clearing a data folder's subfolder: what is deleted, what is spared, links left alone.
#include "core/service/maintenance.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace tavro {
namespace {

namespace fs = std::filesystem;
using ::testing::UnorderedElementsAreArray;

void write_file(const fs::path& path, std::size_t size) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

// Every path below `root` that is not a folder, relative and '/'-separated.
std::vector<std::string> remaining(const fs::path& root) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    if (!it->is_symlink() && it->is_directory()) continue;
    out.push_back(it->path().lexically_relative(root).generic_string());
  }
  return out;
}

TEST(ClearFolderFiles, MissingFolderClearsNothing) {
  testing::TempDir dir;
  EXPECT_EQ(clear_folder_files(dir / "saknas", KeptFiles{.key_files = true}), ClearedFiles{});
}

TEST(ClearFolderFiles, KeepsWhatTheRuleSparesAndCountsWhatGoes) {
  const std::vector<std::string> server_files = {"embed_4711."};
  struct Case {
    const char* name;
    KeptFiles kept;
    std::vector<std::string> left;
    ClearedFiles cleared;
  } cases[] = {
      {"key files kept",
       {.key_files = true},
       {"embedding.key", "under/gen_1.key", "a.b.key", "embed_4711.key"},
       {6, 1 + 4 + 16 + 32 + 64 + 128}},
      {"nothing kept", {}, {}, {10, 1023}},
      {"server files kept",
       {.name_prefixes = server_files},
       {"embed_4711.log", "embed_4711.key"},
       {8, 1023 - 128 - 512}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    write_file(dir / "embedding.key", 2);
    write_file(dir / "x.log", 1);
    write_file(dir / "X.KEY", 4);  // the extension is compared byte for byte
    write_file(dir / ".key", 16);  // a leading dot alone is no extension
    write_file(dir / "under/gen_1.key", 8);
    write_file(dir / "under/deeper/y.txt", 32);
    write_file(dir / "a.b.key", 256);
    write_file(dir / "embed_47110.log", 64);  // another server's: the prefix ends in a dot
    write_file(dir / "embed_4711.log", 128);
    write_file(dir / "embed_4711.key", 512);

    const auto cleared = clear_folder_files(dir.path(), c.kept);
    EXPECT_THAT(remaining(dir.path()), UnorderedElementsAreArray(c.left));
    EXPECT_EQ(cleared.files, c.cleared.files);
    EXPECT_EQ(cleared.bytes, c.cleared.bytes);
    // Folders stay, emptied.
    EXPECT_TRUE(fs::is_directory(dir / "under/deeper"));
  }
}

TEST(ClearFolderFiles, LinksAreNeitherFollowedNorDeleted) {
  testing::TempDir outside;
  write_file(outside / "kept.txt", 3);
  write_file(outside / "sub/kept.log", 3);
  testing::TempDir dir;
  fs::create_directory_symlink(outside.path(), dir / "to-folder");
  fs::create_symlink(outside / "kept.txt", dir / "to-file.log");
  write_file(dir / "plain.log", 5);

  EXPECT_EQ(clear_folder_files(dir.path(), KeptFiles{}), (ClearedFiles{1, 5}));
  EXPECT_THAT(remaining(dir.path()), UnorderedElementsAreArray({"to-folder", "to-file.log"}));
  EXPECT_THAT(remaining(outside.path()), UnorderedElementsAreArray({"kept.txt", "sub/kept.log"}));
}

TEST(ParentFolder, DropsTheLastComponent) {
  struct Case {
    fs::path path;
    fs::path parent;
  } cases[] = {
      {"/home/u/.local/share/tavro/library.sqlite", "/home/u/.local/share/tavro"},
      {"/library.sqlite", "/"},
      {"/", ""},
      {"", ""},
      {"library.sqlite", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(parent_folder(c.path), c.parent);
  }
}

}  // namespace
}  // namespace tavro
