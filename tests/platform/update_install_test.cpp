// Installing a package into a program folder: what the archive may hold, the swap, and
// failures injected through the seam (the tests run as root, so permissions cannot stand
// in for them) leaving the old files byte for byte with nothing left over.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/updater/install.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/update_packages.hpp"

namespace tavro::platform::updater {
namespace {

namespace fs = std::filesystem;
using tavro::testing::make_package;
using tavro::testing::PackageEntry;
using Kind = UpdateError::Kind;

// Every file below `dir` with its bytes, links as "-> target".
std::map<std::string, std::string> contents(const fs::path& dir) {
  // The map is ordered by relative path, so two snapshots compare equal exactly when they hold the
  // same names with the same bytes. The link test comes first because is_regular_file follows
  // links, and the recursive iterator does not descend into linked folders by default, so a link
  // is recorded but never entered.
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = fs::relative(entry.path(), dir).string();
    if (entry.is_symlink()) {
      files[name] = "-> " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_regular_file()) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::ostringstream out;
      out << in.rdbuf();
      files[name] = out.str();
    } else {
      // Folders get a trailing slash and an empty value, so a folder that is left behind, or one
      // that goes missing, also changes the snapshot.
      files[name + "/"] = "";
    }
  }
  return files;
}

// Each test starts from the same old program folder. models.txt is in no package, so it shows
// whether files the archive does not name survive a swap.
class Install : public ::testing::Test {
 protected:
  Install() {
    std::ofstream(program_ / "tavro") << "gammalt program";
    std::ofstream(program_ / "libpdfium.so") << "gammalt bibliotek";
    fs::create_directories(program_ / "licenses");
    std::ofstream(program_ / "licenses" / "MIT.txt") << "gammal licens";
    std::ofstream(program_ / "models.txt") << "orörd";
  }

  // Every call writes to the same work_/tavro.zip, overwriting the last one, so the loops below
  // reuse one path.
  fs::path write_package(const std::vector<PackageEntry>& entries) {
    const fs::path path = work_ / "tavro.zip";
    std::ofstream(path, std::ios::binary) << make_package(entries);
    return path;
  }

  // Six entries: four top-level files and two licences. Only the licences give an explicit
  // regular-file mode of 0644, and the test after the swap checks that mode.
  std::vector<PackageEntry> good_entries() const {
    return {{"tavro", "nytt program"},
            {"libpdfium.so", "nytt bibliotek"},
            {"libtavro_desktop.so", "nytt skrivbord"},
            {"libtavro_ocr.so", "ny igenkänning"},
            {"licenses/MIT.txt", "ny licens", S_IFREG | 0644},
            {"licenses/Apache-2.0.txt", "en till licens", S_IFREG | 0644}};
  }

  tavro::testing::TempDir program_;
  tavro::testing::TempDir work_;
};

TEST_F(Install, NewFilesReplaceTheOldOnes) {
  const auto before = contents(program_.path());
  auto staged = stage_package(write_package(good_entries()), program_.path());
  ASSERT_TRUE(staged.has_value()) << staged.error().text();
  // The executable is the last target, so a commit that fails partway has not yet replaced the old
  // program.
  EXPECT_EQ(staged->targets().back(), "tavro");
  EXPECT_EQ(contents(program_.path()).count("tavro"), 1u);
  // Staging has only prepared the new files, so the old executable's bytes are still the ones in
  // place.
  EXPECT_EQ(contents(program_.path())["tavro"], before.at("tavro"));  // nothing swapped yet
  ASSERT_TRUE(staged->commit().has_value());
  // licenses/MIT.txt is replaced, Apache-2.0.txt is added beside it, and models.txt keeps its old
  // bytes.
  EXPECT_EQ(contents(program_.path()),
            (std::map<std::string, std::string>{{"tavro", "nytt program"},
                                                {"libpdfium.so", "nytt bibliotek"},
                                                {"libtavro_desktop.so", "nytt skrivbord"},
                                                {"libtavro_ocr.so", "ny igenkänning"},
                                                {"licenses/", ""},
                                                {"licenses/MIT.txt", "ny licens"},
                                                {"licenses/Apache-2.0.txt", "en till licens"},
                                                {"models.txt", "orörd"}}));
  // The same stat buffer is reused for both files: the executable ends up 0755 and the licence
  // keeps the 0644 its entry gave.
  struct stat info {};
  ASSERT_EQ(::stat((program_ / "tavro").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((program_ / "licenses" / "MIT.txt").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

// Apart from the link and no-executable cases, every case carries a valid "tavro", so the refusal
// comes from the other entry. Each refusal happens at staging, with Kind::Package.
TEST_F(Install, RefusedArchivesWriteNothing) {
  struct Case {
    const char* name;
    std::vector<PackageEntry> entries;
  };
  const Case cases[] = {
      {"parent folder", {{"tavro", "x"}, {"../tavro", "x"}}},
      {"absolute name", {{"tavro", "x"}, {"/tmp/tavro", "x"}}},
      {"up out of licenses", {{"tavro", "x"}, {"licenses/../tavro2", "x"}}},
      {"deeper under licenses", {{"tavro", "x"}, {"licenses/sub/x.txt", "x"}}},
      {"an unknown file", {{"tavro", "x"}, {"README.md", "x"}}},
      {"an unknown library", {{"tavro", "x"}, {"libtavro_other.so", "x"}}},
      {"a link", {{"tavro", "/bin/sh", S_IFLNK | 0777}}},
      {"a licence that is a link", {{"tavro", "x"}, {"licenses/x", "/etc/passwd", S_IFLNK | 0777}}},
      {"no executable", {{"libpdfium.so", "x"}}},
  };
  // A single snapshot serves every case, since no refused archive may change the folder.
  const auto before = contents(program_.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto staged = stage_package(write_package(c.entries), program_.path());
    ASSERT_FALSE(staged.has_value());
    EXPECT_EQ(staged.error().kind, Kind::Package);
    EXPECT_EQ(contents(program_.path()), before);
  }
  // libzip refuses to write two entries of one name, so the second is renamed in place.
  std::string twice = make_package({{"tavro", "x"}, {"tavrp", "y"}});
  // The search restarts at `at` because the match there no longer reads "tavrp" once its byte 4
  // ('p') becomes 'o'. Every occurrence of the name in the archive is renamed, giving two entries
  // named "tavro".
  for (auto at = twice.find("tavrp"); at != std::string::npos; at = twice.find("tavrp", at)) {
    twice[at + 4] = 'o';
  }
  std::ofstream(work_ / "twice.zip", std::ios::binary) << twice;
  EXPECT_EQ(stage_package(work_ / "twice.zip", program_.path()).error().kind, Kind::Package);
  EXPECT_EQ(contents(program_.path()), before);
  // Plain text with no archive structure is refused with the same Package kind.
  std::ofstream(work_ / "not.zip") << "inte ett arkiv";
  EXPECT_EQ(stage_package(work_ / "not.zip", program_.path()).error().kind, Kind::Package);
}

// fails_in_commit marks where the failure must surface: a failed write surfaces while staging, a
// failed rename during commit. Either way the folder must match its first snapshot.
TEST_F(Install, FailedWriteOrRenameLeavesTheOldFiles) {
  struct Case {
    const char* name;
    InstallSeams seams;
    bool fails_in_commit;
  };
  int writes = 0;
  int renames = 0;
  const Case cases[] = {
      {"the second write fails",
       {.write = [&](int fd, const void* data, std::size_t size) -> ssize_t {
         // The counter is shared, and only this case's seam uses it: the second write call fails
         // with ENOSPC.
         if (++writes == 2) {
           errno = ENOSPC;
           return -1;
         }
         return ::write(fd, data, size);
       }},
       false},
      {"the executable's rename fails",
       {.rename =
            [&](const char* from, const char* to) {
              // Only renames onto a file named "tavro" fail. Every other rename is counted and
              // carried out, so the libraries and licences really move before the failure.
              if (fs::path(to).filename() == "tavro") {
                errno = EIO;
                return -1;
              }
              ++renames;
              return ::rename(from, to);
            }},
       true},
      {"the first rename fails",
       {.rename =
            [&](const char*, const char*) {
              // Every rename fails, so commit fails at its first step.
              errno = EXDEV;
              return -1;
            }},
       true},
  };
  const auto before = contents(program_.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto staged = stage_package(write_package(good_entries()), program_.path(), c.seams);
    if (c.fails_in_commit) {
      ASSERT_TRUE(staged.has_value());
      const auto committed = staged->commit();
      ASSERT_FALSE(committed.has_value());
      EXPECT_EQ(committed.error().kind, Kind::Install);
    } else {
      ASSERT_FALSE(staged.has_value());
      EXPECT_EQ(staged.error().kind, Kind::Install);
    }
    EXPECT_EQ(contents(program_.path()), before);
  }
  EXPECT_EQ(renames, 5);  // the libraries and both licences went in before the executable failed
}

// With the licenses folder gone, the install must create it. The failed commit must then remove it
// again, because the snapshot has no "licenses/" entry.
TEST_F(Install, MissingLicensesFolderIsMadeAndRemovedAgainOnFailure) {
  fs::remove_all(program_ / "licenses");
  const auto before = contents(program_.path());
  auto staged = stage_package(write_package(good_entries()), program_.path(),
                              {.rename = [](const char*, const char*) {
                                errno = EIO;
                                return -1;
                              }});
  ASSERT_TRUE(staged.has_value());
  EXPECT_FALSE(staged->commit().has_value());
  EXPECT_EQ(contents(program_.path()), before);
}

}  // namespace
}  // namespace tavro::platform::updater

namespace tavro::platform::updater {
namespace {

// The exit path end to end in a child process: the program installs a package over
// itself and execs what is then its own path, which must run the package's program with
// the same arguments in the same process.
TEST(Relaunch, TheNewProgramRunsWithTheSameArgumentsAndProcess) {
  // The child program is copied in as the executable. The package replaces it with a shell script
  // that records its own pid and arguments.
  tavro::testing::TempDir program;
  tavro::testing::TempDir work;
  fs::copy_file(TAVRO_UPDATE_CHILD, program / "tavro");
  const std::string marker =
      "#!/bin/sh\n"
      "printf '%s\\n' \"$$\" \"$@\" > \"$TAVRO_TEST_RECORD\"\n";
  std::ofstream(work / "tavro.zip", std::ios::binary)
      << make_package({{"tavro", marker}, {"libpdfium.so", "bibliotek"}});
  const fs::path record = work / "record";
  // The argument 'a b' holds a space, so a relaunch that split or re-joined arguments would show
  // up in the record.
  const std::string command = "cd '" + work.path().string() + "' && TAVRO_TEST_PACKAGE='" +
                              (work / "tavro.zip").string() + "' TAVRO_TEST_RECORD='" +
                              record.string() + "' '" + (program / "tavro").string() +
                              "' --data-dir 'a b' -x";
  // The test takes the first line of record.before as the child's pid. The script's $$ must equal
  // it, which shows the exec kept the same process.
  ASSERT_EQ(std::system(command.c_str()), 0);

  std::ifstream before(record.string() + ".before");
  std::string child_pid;
  std::getline(before, child_pid);
  std::ifstream after(record);
  std::vector<std::string> lines;
  for (std::string line; std::getline(after, line);) lines.push_back(line);
  EXPECT_EQ(lines, (std::vector<std::string>{child_pid, "--data-dir", "a b", "-x"}));
  // After the relaunch the folder holds exactly the package's two files, and the copied child
  // binary is gone.
  EXPECT_EQ(contents(program.path()),
            (std::map<std::string, std::string>{{"tavro", marker}, {"libpdfium.so", "bibliotek"}}));
}

}  // namespace
}  // namespace tavro::platform::updater
