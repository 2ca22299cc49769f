/*
 * Turns the child's argument list into ChildArgs and decides whether it names a task.
 */
#include "core/extract/pdf_child/child_args.hpp"

namespace tavro::pdf_child {

ChildArgs parse_child_args(std::span<const std::string> args) {
  ChildArgs parsed;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--ocr") {
      parsed.do_ocr = true;
    } else if (arg == "--visuals") {
      parsed.do_visuals = true;
    } else if (arg == "--ocr-image" || arg == "--pdfium-dir") {
      // The reference picks the field, so both value options share one lookahead, and ++i consumes
      // the value. Example: {"a.pdf", "--pdfium-dir"} leaves pdfium_dir unset, which is_usable
      // rejects.
      auto& value = arg == "--ocr-image" ? parsed.image_path : parsed.pdfium_dir;
      if (i + 1 < args.size()) {
        value = std::filesystem::path(args[++i]);
      } else {
        value.reset();
      }
    } else if (!parsed.pdf_path) {
      parsed.pdf_path = std::filesystem::path(arg);
    }
  }
  return parsed;
}

bool is_usable(std::span<const std::string> args, const ChildArgs& parsed) {
  if (args.empty()) return false;
  // Image mode needs only its path.
  return parsed.image_path.has_value() || (parsed.pdf_path && parsed.pdfium_dir);
}

}  // namespace tavro::pdf_child
