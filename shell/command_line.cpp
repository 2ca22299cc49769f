/*
 * Pure helpers over the arguments after the program path: child mode, the child's options and the
 * data folder.
 */
#include "shell/command_line.hpp"

namespace tavro::shell {

std::vector<std::string> program_arguments(int argc, const char* const* argv) {
  if (argc < 2) return {};
  return {argv + 1, argv + argc};
}

bool is_pdf_child_mode(const std::vector<std::string>& args) {
  return !args.empty() && args.front() == PDF_CHILD_OPTION;
}

std::vector<std::string> pdf_child_args(const std::vector<std::string>& args) {
  if (args.empty()) return {};
  return {args.begin() + 1, args.end()};
}

std::optional<std::filesystem::path> data_dir_argument(const std::vector<std::string>& args) {
  // Stopping one short of the end guarantees a successor. {"--data-dir"} gives none, while {"x",
  // "--data-dir", "/d"} gives "/d".
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == DATA_DIR_OPTION) return std::filesystem::path(args[i + 1]);
  }
  return std::nullopt;
}

}  // namespace tavro::shell
