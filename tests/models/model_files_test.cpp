/*
 * Tests the files that sit beside a model file: the part file a download writes into and the
 * verified mark, a compact JSON record of size, modification time in milliseconds and digest.
 * model_file_state combines the model file's size, the part file's size and the mark's agreement
 * with the file as it is now into one state plus a byte count. The mark is never recomputed here:
 * Ready comes only from a mark whose size, time and digest match. Further tests cover which failed
 * file looks give an error and which fall back, the free-space lookup, and write_file's truncation
 * and error codes.
 */
#include "core/models/model_files.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "tests/support/descriptor_limit.hpp"
#include "tests/support/failing_looks.hpp"
#include "tests/support/model_files.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavro {
namespace {

namespace fs = std::filesystem;

// Lower-case hex, 64 characters; it serves as the entry's expected digest, and marks compare
// against it exactly.
const std::string DIGEST = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

ModelEntry small_entry() {
  ModelEntry entry;
  entry.id = "small";
  entry.file = "folder/small.gguf";
  entry.sha256 = DIGEST;
  entry.size = 16;
  return entry;
}

// Creates the parent folders first, then writes count 'x' bytes; a count of 0 leaves an empty
// file, which the state tests treat as no part file.
void write_bytes(const fs::path& path, std::size_t count) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(count, 'x');
}

// The mark a completed check would write for the file as it is now.
std::string matching_mark(const fs::path& file, const std::string& digest = DIGEST) {
  // Size and mtime are read from the file now, so any later change to the file's length or time
  // makes this mark stop matching.
  return verified_mark_json(
      {.size = fs::file_size(file), .mtime_ms = *file_mtime_ms(file), .sha256 = digest});
}

TEST(ModelFilePaths, SuffixesFollowTheWholeFileName) {
  // Each suffix is appended to the full name, .gguf included, instead of replacing the extension.
  EXPECT_EQ(part_file_path("/m", "a/b.gguf"), fs::path("/m/a/b.gguf.part"));
  EXPECT_EQ(verified_mark_path("/m", "a/b.gguf"), fs::path("/m/a/b.gguf.verified"));
}

TEST(VerifiedMark, IsOneCompactObjectInOrder) {
  // Keys come out in a fixed order with no spaces, and a negative time is written as it stands.
  EXPECT_EQ(verified_mark_json({.size = 5, .mtime_ms = -1, .sha256 = "ab"}),
            R"({"size":5,"mtime_ms":-1,"sha256":"ab"})");
}

TEST(VerifiedMark, ReadsBackOnlyWellFormedMarks) {
  const VerifiedMark mark{.size = 16, .mtime_ms = 1700000000123, .sha256 = "ab"};
  // Reading back accepts any key order, surrounding whitespace, a trailing newline and extra keys
  // of any type.
  EXPECT_EQ(parse_verified_mark(verified_mark_json(mark)), mark);
  EXPECT_EQ(parse_verified_mark(R"( {"sha256":"ab","x":[1],"mtime_ms":1700000000123,"size":16} )"
                                "\n"),
            mark);
  struct Case {
    const char* name;
    std::string text;
  };
  // Each text must be refused: a missing or repeated key, trailing text or a second object, a
  // negative size, a non-integer time, a time one past the largest signed 64-bit value, a
  // non-string digest, a non-object, invalid UTF-8, and empty input.
  const Case broken[] = {
      {"no mtime", R"({"size":16,"sha256":"ab"})"},
      {"repeated key", R"({"size":16,"size":16,"mtime_ms":1,"sha256":"ab"})"},
      {"text after", R"({"size":16,"mtime_ms":1,"sha256":"ab"} x)"},
      {"second object", R"({"size":16,"mtime_ms":1,"sha256":"ab"}{})"},
      {"negative size", R"({"size":-16,"mtime_ms":1,"sha256":"ab"})"},
      {"fractional time", R"({"size":16,"mtime_ms":1.5,"sha256":"ab"})"},
      {"time past 64 bits", R"({"size":16,"mtime_ms":9223372036854775808,"sha256":"ab"})"},
      {"digest not text", R"({"size":16,"mtime_ms":1,"sha256":1})"},
      {"not an object", R"([16,1,"ab"])"},
      {"invalid UTF-8", "{\"size\":16,\"mtime_ms\":1,\"sha256\":\"ab\",\"k\":\"\xff\"}"},
      {"empty", ""},
  };
  for (const Case& c : broken) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parse_verified_mark(c.text));
  }
  // A repeated key inside a nested value is not the mark's own.
  EXPECT_TRUE(
      parse_verified_mark(R"({"x":{"a":1,"b":{"a":2}},"size":1,"mtime_ms":1,"sha256":""})"));
}

TEST(ModelFileState, ToldFromFilePartFileAndMark) {
  const ModelEntry entry = small_entry();
  struct Case {
    const char* name;
    std::function<void(const fs::path& file, const fs::path& part, const fs::path& mark)> make;
    ModelFileState expected;
  };
  const auto write_mark = [](const fs::path& mark, const std::string& text) {
    std::ofstream(mark, std::ios::binary) << text;
  };
  // Without a model file the part file's size decides: empty counts as Missing with 0, and any
  // non-empty part file is Partial with its byte count, even when it is larger than the entry's 16
  // bytes.
  const Case cases[] = {
      {"nothing", [](auto&, auto&, auto&) {}, {ModelState::Missing, 0}},
      {"empty part file",
       [](auto&, auto& part, auto&) { write_bytes(part, 0); },
       {ModelState::Missing, 0}},
      {"part file",
       [](auto&, auto& part, auto&) { write_bytes(part, 1000); },
       {ModelState::Partial, 1000}},
      {"part file past the size",
       [](auto&, auto& part, auto&) { write_bytes(part, 17); },
       {ModelState::Partial, 17}},
      {"file and part file",
       [&](auto& file, auto& part, auto& mark) {
         // Once the model file is Ready, the 5-byte part file is ignored and the count is reported
         // as 0.
         write_bytes(part, 5);
         write_bytes(file, 16);
         write_mark(mark, matching_mark(file));
       },
       {ModelState::Ready, 0}},
      {"one byte short with a matching mark",
       [&](auto& file, auto&, auto& mark) {
         // The mark matches this 15-byte file, yet the state is Corrupt: the file's size is
         // compared with the entry's 16 before the mark counts.
         write_bytes(file, 15);
         write_mark(mark, matching_mark(file));
       },
       {ModelState::Corrupt, 0}},
      {"longer", [](auto& file, auto&, auto&) { write_bytes(file, 17); }, {ModelState::Corrupt, 0}},
      {"no mark",
       [](auto& file, auto&, auto&) { write_bytes(file, 16); },
       {ModelState::Unverified, 0}},
      {"digest in upper case",
       [&](auto& file, auto&, auto& mark) {
         write_bytes(file, 16);
         // Upper-casing the mark's digest makes it differ from the entry's lower-case digest, so
         // the comparison is case-sensitive and the file stays Unverified.
         std::string upper = DIGEST;
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         write_mark(mark, matching_mark(file, upper));
       },
       {ModelState::Unverified, 0}},
      {"mark for another size",
       [&](auto& file, auto&, auto& mark) {
         write_bytes(file, 16);
         // The mark's size of 15 disagrees with the 16-byte file, so the mark is not trusted.
         write_mark(mark, verified_mark_json(
                              {.size = 15, .mtime_ms = *file_mtime_ms(file), .sha256 = DIGEST}));
       },
       {ModelState::Unverified, 0}},
      {"file touched after the check",
       [&](auto& file, auto&, auto& mark) {
         write_bytes(file, 16);
         write_mark(mark, matching_mark(file));
         // Moving the file's time 3 seconds past the mark's mtime_ms breaks the match even though
         // the bytes are the same.
         fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(3));
       },
       {ModelState::Unverified, 0}},
      {"mark without its time",
       [&](auto& file, auto&, auto& mark) {
         write_bytes(file, 16);
         write_mark(mark, R"({"size":16,"sha256":")" + DIGEST + "\"}");
       },
       {ModelState::Unverified, 0}},
      {"mark with a fourth key",
       [&](auto& file, auto&, auto& mark) {
         write_bytes(file, 16);
         std::string text = matching_mark(file);
         // Inserting right after the opening brace adds an unknown key, which the parser skips, so
         // the mark still counts.
         text.insert(1, R"("checked_by":"x",)");
         write_mark(mark, text);
       },
       {ModelState::Ready, 0}},
      {"mark is a folder",
       [&](auto& file, auto&, auto& mark) {
         write_bytes(file, 16);
         // A folder where the mark belongs cannot be read as a mark, which gives Unverified rather
         // than an error.
         fs::create_directory(mark);
       },
       {ModelState::Unverified, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh folder, so files left by one case never affect the next.
    testing::TempDir dir;
    c.make(dir / entry.file, part_file_path(dir.path(), entry.file),
           verified_mark_path(dir.path(), entry.file));
    EXPECT_EQ(model_file_state(dir.path(), entry), c.expected);
  }
}

TEST(ModelFileState, ReadyFilesFromTheSparseHelperStayUnread) {
  testing::TempDir dir;
  // With the optional flag set, every built-in entry has files, so the loop checks all of them,
  // including the optional one.
  testing::make_ready_model_files(dir.path(), /*with_optional=*/true);
  for (const ModelEntry& entry : builtin_manifest().models) {
    SCOPED_TRACE(entry.id);
    EXPECT_EQ(model_file_state(dir.path(), entry).value().state, ModelState::Ready);
  }
}

// A ready model whose look fails: for a shortage of this process there is no state (the
// page would send the user to download it again); for a fault of the file's own it reads
// as before, missing with what the part file holds.
TEST(ModelFileState, ALookThisProcessLackedTheResourcesForGivesNoState) {
  const ModelEntry entry = small_entry();
  testing::TempDir dir;
  const fs::path file = dir / entry.file;
  const fs::path part = part_file_path(dir.path(), entry.file);
  write_bytes(file, 16);
  write_bytes(part, 5);
  std::ofstream(verified_mark_path(dir.path(), entry.file)) << matching_mark(file);
  // The starting point is a Ready model with a 5-byte part file beside it, so a fallback to the
  // part file shows up as Partial 5.
  ASSERT_EQ(model_file_state(dir.path(), entry), (ModelFileState{ModelState::Ready, 0}));

  struct Case {
    const char* name;
    fs::path failing;
    int code;
    std::optional<ModelFileState> state;  // none: fails with `code`
  };
  // Memory and descriptor shortages (ENOMEM, EMFILE, ENFILE) return the error code with no state;
  // EACCES, EIO and ENOENT fall back to the part file and read as Partial 5.
  const Case cases[] = {
      {"model, out of memory", file, ENOMEM, std::nullopt},
      {"model, out of descriptors", file, EMFILE, std::nullopt},
      {"model, the system out of descriptors", file, ENFILE, std::nullopt},
      {"model, refused", file, EACCES, ModelFileState{ModelState::Partial, 5}},
      {"model, its drive failing", file, EIO, ModelFileState{ModelState::Partial, 5}},
      {"model, gone", file, ENOENT, ModelFileState{ModelState::Partial, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FailingLooks looks;
    looks.fail(c.failing, c.code);
    const auto state = model_file_state(dir.path(), entry);
    if (c.state) {
      EXPECT_EQ(state, *c.state);
    } else {
      ASSERT_FALSE(state);
      EXPECT_EQ(state.error().code, c.code);
    }
  }
  // The part file looked at when the model file is not there.
  testing::FailingLooks looks;
  // With the model file reported gone, the part file's look decides: ENOMEM gives an error, while
  // EIO reads as Missing with 0 bytes.
  looks.fail(file, ENOENT);
  looks.fail(part, ENOMEM);
  EXPECT_FALSE(model_file_state(dir.path(), entry));
  looks.fail(part, EIO);
  EXPECT_EQ(model_file_state(dir.path(), entry), (ModelFileState{ModelState::Missing, 0}));
}

// Descriptors run out for real while the mark is read: the model is still ready, so
// there is no state, not "unverified".
TEST(ModelFileState, AMarkThisProcessCouldNotOpenGivesNoState) {
  testing::TempDir dir;
  testing::make_ready_model_files(dir.path());
  const ModelEntry entry = builtin_manifest().models.front();
  // The check runs through report_from_child with 0, and its outcome comes back as text, either
  // the state's name or the error message; the expected report is the error message, not a state.
  const std::string report = testing::report_from_child(0, [&] {
    const auto state = model_file_state(dir.path(), entry);
    return state ? std::string(model_state_text(state->state)) : state.error().message;
  });
  EXPECT_EQ(report, "för många öppna filer");
  // A check in this process afterwards still reads Ready, so the earlier failure left the files as
  // they were.
  EXPECT_EQ(model_file_state(dir.path(), entry).value().state, ModelState::Ready);
}

TEST(FreeDiskSpace, UsesTheNearestExistingParent) {
  testing::TempDir dir;
  // A path that does not exist yet, absolute or relative, is answered from its nearest existing
  // parent.
  EXPECT_GT(free_disk_space(dir.path()).value(), 0u);
  EXPECT_GT(free_disk_space(dir / "not" / "there").value(), 0u);
  EXPECT_GT(free_disk_space("relative/not/there").value(), 0u);

  // A folder refused its look is passed over for its parent; one this process lacked
  // the memory to look at leaves the space unknown, never "0 bytes free".
  testing::FailingLooks looks;
  // EACCES on the folder's own look makes the lookup move up to its parent, while ENOMEM ends it
  // with that error instead of reporting 0 bytes free.
  looks.fail(dir.path(), EACCES);
  EXPECT_GT(free_disk_space(dir.path()).value(), 0u);
  looks.fail(dir.path(), ENOMEM);
  const auto unknown = free_disk_space(dir.path());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, ENOMEM);
}

TEST(WriteFile, TruncatesAndReportsTheSystemError) {
  testing::TempDir dir;
  const fs::path path = dir / "mark";
  ASSERT_TRUE(write_file(path, "a longer first text"));
  // The second, shorter write must leave no tail of the first; reading up to '\0' pulls in the
  // whole file as one string.
  ASSERT_TRUE(write_file(path, "short"));
  std::ifstream in(path);
  std::string text;
  std::getline(in, text, '\0');
  EXPECT_EQ(text, "short");
  // A missing parent folder is not created: the write fails, and the OS error code comes back as
  // ENOENT.
  const auto failed = write_file(dir / "no" / "mark", "x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, ENOENT);
}

}  // namespace
}  // namespace tavro
