// The PDF child's command line: the arguments that followed "--extract-pdf".
//
// Matching is exact. "--ocr" and "--visuals" are switches; "--ocr-image" and
// "--pdfium-dir" take the next argument whatever it looks like, the last occurrence
// winning, and either one as the very last argument leaves its value unset. Every
// other argument is positional: the first is the PDF, the rest are ignored.
//
// Thread-safe: pure functions.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tavro::pdf_child {

inline constexpr std::string_view USAGE_TEXT = "användning: <fil.pdf> --pdfium-dir <mapp> [--ocr]";

struct ChildArgs {
  std::optional<std::filesystem::path> pdf_path;
  std::optional<std::filesystem::path> pdfium_dir;
  bool do_ocr = false;
  bool do_visuals = false;
  std::optional<std::filesystem::path> image_path;
};

[[nodiscard]] ChildArgs parse_child_args(std::span<const std::string> args);

// Whether the arguments name a task: none at all, or (outside image mode) no PDF or no
// engine folder, is the usage error.
[[nodiscard]] bool is_usable(std::span<const std::string> args, const ChildArgs& parsed);

}  // namespace tavro::pdf_child
