// Output files: the bytes of each format, safe names, and writing that never replaces
// a file, not even one that appears while names are tried.
#include "core/compose/output_files.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "tests/support/descriptor_limit.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavro {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Creates the file or truncates it; the tests use it to occupy names before a save.
void write_file(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Views the string's bytes without copying, so the span is only valid while the text lives. Each
// caller passes the span straight into save_unique_file.
ByteSpan bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

// Markdown and plain text are written as their UTF-8 bytes unchanged. The docx output starts with
// the ZIP local-file signature because a docx document is a zip package.
TEST(RenderOutput, MarkdownAndTextAreTheTextDocxAPackage) {
  const std::string markdown = "# Rubrik\n\n- å\n";
  const Bytes same(markdown.begin(), markdown.end());
  EXPECT_EQ(render_output(OutputFormat::Markdown, markdown), same);
  EXPECT_EQ(render_output(OutputFormat::Text, markdown), same);
  const Bytes docx = render_output(OutputFormat::Docx, markdown);
  ASSERT_GT(docx.size(), 4u);
  EXPECT_EQ(std::string(docx.begin(), docx.begin() + 4), "PK\x03\x04");
  EXPECT_EQ(output_extension(OutputFormat::Markdown), "md");
  EXPECT_EQ(output_extension(OutputFormat::Text), "txt");
  EXPECT_EQ(output_extension(OutputFormat::Docx), "docx");
}

TEST(SanitizeFileName, Cases) {
  // 79 a's, a space and 20 b's: cutting to 80 characters leaves a trailing space, which trimming
  // then removes, giving 79 a's.
  const std::string hundred = repeat("a", 79) + " " + repeat("b", 20);
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  } cases[] = {
      {"plain", "Rapport 2026", "Rapport 2026"},
      {"forbidden characters", "a\"b*c/d:e<f>g?h\\i|j", "a b c d e f g h i j"},
      {"control characters",
       "a\x01"
       "b\x7f"
       "c\u0090d\te",
       "a b c d e"},
      {"white space collapses", "  Möte \u00a0 med\n\n  styrelsen  ", "Möte med styrelsen"},
      {"full stops and spaces at the ends", ". .Rapport. v2 . .", "Rapport. v2"},
      {"only forbidden, dots and spaces", " ?*. . :", "Dokument"},
      {"empty", "", "Dokument"},
      {"con", "con", "Dokument con"},
      {"Con", "Con", "Dokument Con"},
      {"CON", "CON", "Dokument CON"},
      {"other devices", "prn", "Dokument prn"},
      {"COM1", "COM1", "Dokument COM1"},
      {"lpt9", "lpt9", "Dokument lpt9"},
      {"COM10 is not a device", "COM10", "COM10"},
      {"console is not a device", "console", "console"},
      {"device with an extension is a name", "con.txt", "con.txt"},
      {"100 characters cut to 80 then trimmed", hundred, repeat("a", 79)},
      {"300 bytes of å: 80 characters", repeat("å", 150), repeat("å", 80)},
      {"four-byte characters: at most 200 bytes", repeat("😀", 80), repeat("😀", 50)},
      {"three-byte characters: cut at a boundary", repeat("€", 80), repeat("€", 66)},
  };
  // The table also shows the rules. A bare reserved device name, or COM or LPT with a single
  // digit, gets the "Dokument " prefix. Names are cut to 80 characters and then to at most 200
  // bytes on a character boundary. For example, 80 three-byte € signs make 240 bytes, cut to 66
  // characters (198 bytes), and 80 four-byte emoji are cut to 50.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sanitize_file_name(c.input), c.expected);
  }
}

// Each test gets a fresh temporary directory.
class SaveUniqueFile : public ::testing::Test {
 protected:
  testing::TempDir dir_;
};

TEST_F(SaveUniqueFile, CreatesTheFolderAndWritesTheBytes) {
  const fs::path folder = dir_ / "a" / "b";
  // The umask is fixed so the expected 0644 mode does not depend on the environment. It is
  // restored before any assertion can return early. The missing folders a/b are created, and the
  // colon is dropped from the name.
  const mode_t old_mask = ::umask(022);
  auto path = save_unique_file(folder, "Rapport: Q1", "docx", bytes_of("innehåll"));
  ::umask(old_mask);
  ASSERT_TRUE(path.has_value()) << path.error().message;
  EXPECT_EQ(*path, folder / "Rapport Q1.docx");
  EXPECT_EQ(read_file(*path), "innehåll");
  EXPECT_EQ(fs::status(*path).permissions(), fs::perms(0644));
}

// Numbering starts at "(2)" and leaves the existing file alone. Once every name up to "(99)" is
// taken, the save fails with EEXIST and this message, tries no "(100)", and leaves earlier saves
// untouched.
TEST_F(SaveUniqueFile, NumbersTakenNamesAndFailsAfter99) {
  write_file(dir_ / "Rapport.docx", "först");
  auto second = save_unique_file(dir_.path(), "Rapport", "docx", bytes_of("två"));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, dir_ / "Rapport (2).docx");
  EXPECT_EQ(read_file(dir_ / "Rapport.docx"), "först");

  for (int i = 3; i <= 99; ++i) write_file(dir_ / ("Rapport (" + std::to_string(i) + ").docx"), "");
  auto full = save_unique_file(dir_.path(), "Rapport", "docx", bytes_of("x"));
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error(), (OsError{EEXIST, "för många filer med samma namn"}));
  EXPECT_FALSE(fs::exists(dir_ / "Rapport (100).docx"));
  EXPECT_EQ(read_file(dir_ / "Rapport (2).docx"), "två");
}

// A dangling link counts as a taken name. The save neither writes through it nor creates its
// target; it moves on to "(2)".
TEST_F(SaveUniqueFile, ALinkInTheWayIsNotFollowed) {
  fs::create_symlink(dir_ / "elsewhere.docx", dir_ / "Rapport.docx");
  auto path = save_unique_file(dir_.path(), "Rapport", "docx", bytes_of("x"));
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, dir_ / "Rapport (2).docx");
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere.docx"));
}

// Two threads save 20 files each under the same stem. Each path is recorded with its text, so the
// check proves that no two saves got the same path and that every file holds its own writer's
// bytes.
TEST_F(SaveUniqueFile, RacingSavesNeverShareAName) {
  constexpr int PER_THREAD = 20;
  std::vector<std::string> written[2];
  std::thread threads[2];
  for (int t = 0; t < 2; ++t) {
    threads[t] = std::thread([&, t] {
      for (int i = 0; i < PER_THREAD; ++i) {
        const std::string text = std::to_string(t) + ":" + std::to_string(i);
        if (auto path = save_unique_file(dir_.path(), "Samma", "md", bytes_of(text))) {
          written[t].push_back(path->string() + "=" + text);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<fs::path> paths;
  for (const auto& list : written) {
    ASSERT_EQ(list.size(), static_cast<std::size_t>(PER_THREAD));
    for (const auto& entry : list) {
      // The split is at the last '=' because the saved text, such as "0:3", never contains one,
      // while the path could.
      const std::size_t eq = entry.rfind('=');
      const fs::path path = entry.substr(0, eq);
      EXPECT_TRUE(paths.insert(path).second) << path;
      EXPECT_EQ(read_file(path), entry.substr(eq + 1));
    }
  }
}

TEST_F(SaveUniqueFile, LongNamesFitWithTheirNumber) {
  // 150 å is cut to 80 characters (160 bytes), and the number goes between the cut stem and the
  // extension.
  const std::string stem = repeat("å", 150);  // 300 bytes
  auto first = save_unique_file(dir_.path(), stem, "docx", bytes_of("1"));
  auto second = save_unique_file(dir_.path(), stem, "docx", bytes_of("2"));
  ASSERT_TRUE(first.has_value()) << first.error().message;
  ASSERT_TRUE(second.has_value()) << second.error().message;
  EXPECT_EQ(second->filename(), repeat("å", 80) + " (2).docx");
  // Even at the byte limit, " (99).docx" fits within 255 bytes.
  const std::string widest = repeat("😀", 80);
  for (int i = 1; i <= 99; ++i) {
    ASSERT_TRUE(save_unique_file(dir_.path(), widest, "docx", bytes_of("")).has_value()) << i;
  }
}

// Each step reports its own errno. A folder cannot be made under a regular file, so the error is
// ENOTDIR. A 300-character extension makes the name too long to open, so the error is
// ENAMETOOLONG.
TEST_F(SaveUniqueFile, FailuresOfEachStep) {
  write_file(dir_ / "fil", "");
  auto folder = save_unique_file(dir_ / "fil" / "under", "Rapport", "md", bytes_of("x"));
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().code, ENOTDIR);

  auto open = save_unique_file(dir_.path(), "Rapport", std::string(300, 'x'), bytes_of("x"));
  ASSERT_FALSE(open.has_value());
  EXPECT_EQ(open.error().code, ENAMETOOLONG);

  // A write that the file-size limit cuts short fails; the created file stays.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  small.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto write = save_unique_file(dir_.path(), "Stor", "md", bytes_of("mer än fyra byte"));
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(write.error().code, EFBIG);
  // Only the first 4 bytes, "mer ", fit, and the partly written file is left in place.
  EXPECT_EQ(read_file(dir_ / "Stor.md"), "mer ");
}

// Out of descriptors for real with the first name taken: the shortage is the error, not
// a taken name, so no numbered name is tried or made.
TEST_F(SaveUniqueFile, RunningOutOfDescriptorsIsNoNameTaken) {
  // The first name is taken beforehand, so a save that mistook the open failure for a taken name
  // would go on to create "(2)".
  write_file(dir_ / "Rapport.md", "först");
  // The save runs through report_from_child, which hands back either the saved path or the errno
  // as text.
  const std::string report = testing::report_from_child(0, [&] {
    const auto saved = save_unique_file(dir_.path(), "Rapport", "md", bytes_of("x"));
    return saved ? saved->string() : std::to_string(saved.error().code);
  });
  EXPECT_EQ(report, std::to_string(EMFILE));
  EXPECT_FALSE(fs::exists(dir_ / "Rapport (2).md"));
}

}  // namespace
}  // namespace tavro
