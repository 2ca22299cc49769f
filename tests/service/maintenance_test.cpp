// Clearing a data folder's subfolder: what is deleted, what is spared, links left alone,
// and a listing this process ran short for, which deletes nothing.
#include "core/service/maintenance.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "tests/support/descriptor_limit.hpp"
#include "tests/support/matchers.hpp"
#include "tests/support/shortage.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavro {
namespace {

namespace fs = std::filesystem;
using testing::HasErrorText;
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

    EXPECT_EQ(clear_folder_files(dir.path(), c.kept), c.cleared);
    EXPECT_THAT(remaining(dir.path()), UnorderedElementsAreArray(c.left));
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

// A folder that cannot be listed for its rights, its drive or its absence is passed
// over and the rest cleared, as before. A listing this process ran short for fails the
// clear with the shortage's text before anything is deleted: logs/ cleared and temp/
// not listed would be reported as done.
TEST(ClearTempFiles, AShortageWhileListingDeletesNothing) {
  testing::TempDir data;
  const auto library = data / "library.sqlite";
  const auto logs = data / "logs";
  const auto temp = data / "temp";
  const auto fill = [&] {
    write_file(logs / "server.log", 5);
    write_file(temp / "under" / "utkast.tmp", 7);
  };
  const EngineStatus stopped{"stopped", "stopped", "", "", ""};
  struct Place {
    const char* name;
    testing::FolderFault fault;
    ClearedFiles cleared;  // when the error is the folder's own
    std::vector<std::string> left;
  } places[] = {
      {"opening temp",
       [&](auto& f, std::errc e) { f.fail_open(temp, e); },
       {1, 5},
       {"temp/under/utkast.tmp"}},
      {"opening a folder in temp",
       [&](auto& f, std::errc e) { f.fail_open(temp / "under", e); },
       {1, 5},
       {"temp/under/utkast.tmp"}},
      {"listing logs",
       [&](auto& f, std::errc e) { f.fail_listing(logs, 0, e); },
       {1, 7},
       {"logs/server.log"}},
      {"listing a folder in temp",
       [&](auto& f, std::errc e) { f.fail_listing(temp / "under", 0, e); },
       {1, 5},
       {"temp/under/utkast.tmp"}},
  };
  for (const auto& place : places) {
    testing::for_each_error(
        place.name, testing::SHORTAGE_ERRORS, place.fault, [&](auto& folders, std::errc error) {
          fill();
          EXPECT_THAT(clear_temp_files(library, stopped, {}, folders),
                      HasErrorText(testing::shortage_text(error)));
          EXPECT_THAT(remaining(data.path()),
                      UnorderedElementsAreArray({"logs/server.log", "temp/under/utkast.tmp"}));
        });
    testing::for_each_error(
        place.name, testing::FOLDER_ERRORS, place.fault, [&](auto& folders, std::errc) {
          fill();
          EXPECT_EQ(clear_temp_files(library, stopped, {}, folders), place.cleared);
          EXPECT_THAT(remaining(data.path()), UnorderedElementsAreArray(place.left));
        });
  }
  fill();
  EXPECT_EQ(clear_temp_files(library, stopped, {}), (ClearedFiles{2, 12}));
}

// Descriptors running out for real: a clear that could not list its folders deletes
// nothing and says so.
TEST(ClearTempFiles, RunningOutOfDescriptorsDeletesNothing) {
  testing::TempDir data;
  write_file(data / "logs" / "server.log", 5);
  std::filesystem::path deep = data / "temp";
  for (int level = 0; level < 6; ++level) {
    deep /= "d";
    write_file(deep / "fil.tmp", 1);
  }
  const int code = testing::exit_code_short_of_descriptors(3, [&] {
    const auto cleared =
        clear_temp_files(data / "library.sqlite", {"stopped", "stopped", "", "", ""}, {});
    if (cleared) return 1;
    return cleared.error().text() == testing::shortage_text(std::errc::too_many_files_open) ? 0 : 2;
  });
  EXPECT_EQ(code, 0) << "1: the clear was reported done, 2: another error";
  EXPECT_EQ(remaining(data.path()).size(), 7u);
}

// Only the folders on the way down are held open: a hundred subfolders side by side are
// cleared with the few descriptors a narrow tree needs.
TEST(ClearTempFiles, AWideTreeNeedsNoMoreDescriptorsThanItsDepth) {
  testing::TempDir data;
  for (int i = 0; i < 100; ++i) write_file(data / "temp" / std::to_string(i) / "fil.tmp", 1);
  const int code = testing::exit_code_short_of_descriptors(6, [&] {
    const auto cleared =
        clear_temp_files(data / "library.sqlite", {"stopped", "stopped", "", "", ""}, {});
    return cleared && cleared->files == 100 ? 0 : 1;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(remaining(data.path()).size(), 0u);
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
