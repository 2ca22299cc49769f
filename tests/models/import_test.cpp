// Importing a model file from disk: a hard link on the same file system, a copy
// through the part file across file systems (a tmpfs folder in /dev/shm), refusals that
// change nothing, and choosing the model file itself or its part file.
#include "core/models/import.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>

#include "core/models/model_files.hpp"
#include "core/sha256.hpp"
#include "testing/download-server/download_server.hpp"
#include "tests/support/failing_looks.hpp"
#include "tests/support/file_bytes.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavro {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::write_bytes;

// Gives 0 when stat fails, so two paths that both fail compare equal; the tests only ask about
// files they have just written.
ino_t inode_of(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// Also gives 0 on failure; if both stat calls fail, the devices compare equal and the copy test is
// skipped.
dev_t device_of(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_dev : 0;
}

// A folder removed with its contents, under a given parent (for /dev/shm).
class FolderUnder {
 public:
  explicit FolderUnder(const fs::path& parent)
      : path_(parent / ("tavro-import-" + std::to_string(::getpid()))) {
    fs::create_directories(path_);
  }
  // Copying is deleted so that only one object removes the folder.
  FolderUnder(const FolderUnder&) = delete;
  FolderUnder& operator=(const FolderUnder&) = delete;
  ~FolderUnder() {
    // Errors from removal are swallowed so the destructor cannot throw.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The entry's digest and size are computed from content, so any source holding exactly those bytes
// passes the import's check.
struct Import {
  Import() {
    entry.id = "test-model";
    entry.file = "folder/model.gguf";
    entry.sha256 =
        sha256_hex(ByteSpan(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
    entry.size = content.size();
  }

  // Each run builds fresh work with the shared cancel flag, a callback that only counts progress
  // reports, 64 KiB blocks and a free-space seam that returns the free_space field, so a test
  // controls the space check without filling a disk.
  std::expected<void, DownloadError> run(const fs::path& source) {
    ModelWork work{cancel, [this](const ModelEntry&, ModelPhase, std::uint64_t, std::uint64_t) {
                     ++progress_calls;
                   }};
    work.tuning.block_size = 64 * 1024;
    work.seams.free_space = [this](const fs::path&) { return free_space; };
    return import_model_file(models.path(), entry, source, work);
  }

  fs::path model() const { return models / entry.file; }
  fs::path part() const { return part_file_path(models.path(), entry.file); }
  // value() throws if the state lookup fails, which ends the test with an error.
  ModelState state() const { return model_file_state(models.path(), entry).value().state; }

  const std::string content = testing::patterned_bytes(200'000);
  testing::TempDir models;
  testing::TempDir user;
  ModelEntry entry;
  std::atomic<bool> cancel{false};
  // 2^40 bytes free by default, so space never limits an import unless a test lowers it.
  std::uint64_t free_space = std::uint64_t{1} << 40;
  int progress_calls = 0;
};

TEST(Import, SameFileSystemMakesAHardLinkAndNeedsNoSpace) {
  Import import;
  import.free_space = 0;
  const fs::path source = import.user / "chosen.gguf";
  write_bytes(source, import.content);
  // Half of an earlier download: the ready model leaves it no use.
  fs::create_directories(import.part().parent_path());
  write_bytes(import.part(), import.content.substr(0, 100'000));
  ASSERT_TRUE(import.run(source));
  // Equal inode numbers show the model file is a second name for the source, not a copy.
  EXPECT_EQ(inode_of(import.model()), inode_of(source));
  EXPECT_EQ(import.state(), ModelState::Ready);
  // The source itself must keep its bytes after being linked.
  EXPECT_EQ(read_bytes(source), import.content);
  EXPECT_FALSE(fs::exists(import.part()));
}

TEST(Import, OtherFileSystemCopiesThroughThePartFile) {
  Import import;
  FolderUnder shm("/dev/shm");
  // The copy path needs two file systems; if /dev/shm shares one with the temporary folder, the
  // test cannot reach it.
  if (device_of(shm.path()) == device_of(import.models.path())) {
    GTEST_SKIP() << "/dev/shm is on the same file system as the temporary folder";
  }
  const fs::path source = shm.path() / "chosen.gguf";
  write_bytes(source, import.content);
  // A stale part file from a download is written over.
  write_bytes(import.part(), "old part");
  ASSERT_TRUE(import.run(source));
  // Different inodes show the bytes were copied, not linked.
  EXPECT_NE(inode_of(import.model()), inode_of(source));
  EXPECT_EQ(read_bytes(import.model()), import.content);
  EXPECT_FALSE(fs::exists(import.part()));
  EXPECT_EQ(import.state(), ModelState::Ready);

  SCOPED_TRACE("a copy needs the file's size and the reserve free");
  Import cramped;
  // Free space is one byte short of size + 268435456, which the error reports as needed, so the
  // check refuses by exactly one byte.
  cramped.free_space = cramped.entry.size + 268435455;
  const auto result = cramped.run(source);
  ASSERT_FALSE(result);
  EXPECT_EQ(std::get<DownloadError::DiskFull>(result.error().value).needed,
            cramped.entry.size + 268435456);
}

TEST(Import, RefusedFileChangesNothing) {
  struct Case {
    const char* name;
    std::size_t cut;  // bytes taken off the end
    bool flip;        // one byte changed
    std::string actual;
    bool hashed;
  };
  // The short file is refused from its size alone: its error text names the size, and no progress
  // is reported. The flipped byte keeps the size, so the file is hashed; its actual digest is left
  // empty and goes uncompared.
  const Case cases[] = {
      {"one byte too short: refused by its size, never read", 1, false, "fel storlek (199999 byte)",
       false},
      {"right size, wrong bytes: refused by its digest", 0, true, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Import import;
    // A previous model file sits in place so each refusal can be shown to leave it untouched.
    write_bytes(import.model(), "the previous model");
    std::string bytes = import.content.substr(0, import.content.size() - c.cut);
    if (c.flip) bytes[100] ^= 1;
    const fs::path source = import.user / "chosen.gguf";
    write_bytes(source, bytes);
    const auto result = import.run(source);
    ASSERT_FALSE(result);
    const auto& mismatch = std::get<DownloadError::ChecksumMismatch>(result.error().value);
    EXPECT_EQ(mismatch.expected, import.entry.sha256);
    if (!c.actual.empty()) {
      EXPECT_EQ(mismatch.actual, c.actual);
    }
    // Progress reports stand in for reading: they appear only when the source was hashed.
    EXPECT_EQ(import.progress_calls > 0, c.hashed);
    EXPECT_EQ(read_bytes(import.model()), "the previous model");
  }
}

TEST(Import, ChoosingTheModelFileItselfKeepsIt) {
  Import import;
  write_bytes(import.model(), import.content);
  const fs::path other_name = import.models / "folder" / "link-to-model.gguf";
  // A hard link gives the model file a second path, so the import must spot the same file by
  // identity rather than by its spelling.
  fs::create_hard_link(import.model(), other_name);
  for (const fs::path& chosen : {import.model(), other_name}) {
    SCOPED_TRACE(chosen.string());
    // With the mark removed before each run, a Ready state afterwards can only come from a mark
    // that run wrote.
    fs::remove(verified_mark_path(import.models.path(), import.entry.file));
    ASSERT_TRUE(import.run(chosen));
    EXPECT_EQ(read_bytes(import.model()), import.content);
    EXPECT_EQ(import.state(), ModelState::Ready);
  }
}

// The model file chosen under another spelling of its path, and the look at its own
// spelling failing: whether they are one file is not known, so it is not deleted.
TEST(Import, AModelFileThatCouldNotBeLookedAtIsNeverDeleted) {
  for (const int code : {ENOMEM, EMFILE, EIO}) {
    SCOPED_TRACE(code);
    Import import;
    write_bytes(import.model(), import.content);
    // The "." gives the same file a path that differs as text from the model path.
    const fs::path chosen = import.models / "folder" / "." / "model.gguf";
    testing::FailingLooks looks;
    // Only looks at the model's own path fail, so the import cannot tell whether the chosen path
    // is the same file, and it must report that code as an Io error.
    looks.fail(import.model(), code);
    const auto result = import.run(chosen);
    ASSERT_FALSE(result);
    EXPECT_EQ(std::get<DownloadError::Io>(result.error().value).os.code, code);
    EXPECT_EQ(read_bytes(import.model()), import.content);
  }
}

TEST(Import, ChoosingThePartFileMovesItIntoPlace) {
  Import import;
  write_bytes(import.part(), import.content);
  // The part file given as the source ends up as the model file, with no part file left behind.
  ASSERT_TRUE(import.run(import.part()));
  EXPECT_EQ(read_bytes(import.model()), import.content);
  EXPECT_FALSE(fs::exists(import.part()));
  EXPECT_EQ(import.state(), ModelState::Ready);
}

TEST(Import, MissingSourceIsAFileError) {
  Import import;
  const auto result = import.run(import.user / "absent.gguf");
  ASSERT_FALSE(result);
  // The missing file surfaces as a formatted file error built from the system's message.
  EXPECT_EQ(fmt_download_error(result.error()), "filfel: filen eller mappen finns inte");
}

}  // namespace
}  // namespace tavro
