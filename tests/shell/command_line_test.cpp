/*
 * These tests check the shell's command-line helpers with tables of argument lists, each case
 * labelled so a failure names it. They cover when the PDF child mode is selected, how the data
 * folder is read from the arguments, and how the program path is dropped from argv. Options match
 * only exactly and case-sensitively, with no joined "=value" form.
 */
#include "shell/command_line.hpp"

#include <gtest/gtest.h>

namespace tavro::shell {
namespace {

using Args = std::vector<std::string>;

TEST(CommandLine, OnlyAFirstExtractPdfSelectsTheChild) {
  struct Case {
    const char* name;
    Args args;
    bool child;
  };
  const Case cases[] = {
      {"first", {"--extract-pdf", "--data-dir", "x"}, true},
      {"alone", {"--extract-pdf"}, true},
      {"second", {"--data-dir", "--extract-pdf"}, false},
      {"other case", {"--EXTRACT-PDF"}, false},
      {"with a value", {"--extract-pdf=1"}, false},
      {"none", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_pdf_child_mode(c.args), c.child);
  }
  // Only the leading flag is stripped; a later "--extract-pdf" stays as an ordinary argument.
  EXPECT_EQ(pdf_child_args({"--extract-pdf", "a", "--extract-pdf"}), (Args{"a", "--extract-pdf"}));
}

TEST(CommandLine, TheFirstDataDirPairDecides) {
  struct Case {
    const char* name;
    Args args;
    std::optional<std::filesystem::path> folder;
  };
  // The value after "--data-dir" is taken as given, even when it is empty or is the option itself.
  const Case cases[] = {
      {"one pair", {"--data-dir", "/a"}, "/a"},
      {"two pairs", {"--data-dir", "/a", "--data-dir", "/b"}, "/a"},
      {"after other arguments", {"x", "--data-dir", "rel/a b"}, "rel/a b"},
      {"trailing", {"x", "--data-dir"}, std::nullopt},
      {"pair then trailing", {"--data-dir", "/a", "--data-dir"}, "/a"},
      {"the option as its own value", {"--data-dir", "--data-dir"}, "--data-dir"},
      {"other case", {"--DATA-DIR", "/a"}, std::nullopt},
      {"joined value", {"--data-dir=/a"}, std::nullopt},
      {"empty value", {"--data-dir", ""}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(data_dir_argument(c.args), c.folder);
  }
}

TEST(CommandLine, ProgramArgumentsDropTheProgramPath) {
  const char* argv[] = {"/usr/bin/tavro", "--data-dir", "/d"};
  EXPECT_EQ(program_arguments(3, argv), (Args{"--data-dir", "/d"}));
  // With argc of 1 only the program path exists, so the result is empty.
  EXPECT_EQ(program_arguments(1, argv), Args{});
}

}  // namespace
}  // namespace tavro::shell
