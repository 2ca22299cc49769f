// The program's command line. Started with "--extract-pdf" as its first argument the
// program is the PDF child process; otherwise it is the desktop application, which
// knows one option: "--data-dir FOLDER". Matching is exact and case-sensitive; every
// other argument is ignored.
//
// Threads: pure functions, any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavro::shell {

inline constexpr const char* PDF_CHILD_OPTION = "--extract-pdf";
inline constexpr const char* DATA_DIR_OPTION = "--data-dir";

// The arguments after the program path.
std::vector<std::string> program_arguments(int argc, const char* const* argv);

// Whether the first argument is exactly "--extract-pdf"; the same text later is an
// ordinary argument.
bool is_pdf_child_mode(const std::vector<std::string>& args);

// The list without its first element: the PDF child's own options.
std::vector<std::string> pdf_child_args(const std::vector<std::string>& args);

// The successor of the first "--data-dir" that has one, unchanged; none when no such
// pair exists (a trailing "--data-dir" included).
std::optional<std::filesystem::path> data_dir_argument(const std::vector<std::string>& args);

}  // namespace tavro::shell
