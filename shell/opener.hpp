// Opening a file or folder with the desktop's own program (xdg-open, by argv). The
// router's `open_path` seam in the program.
//
// Threads: any; returns once the opener has started. A thread of its own waits for it,
// so the opener never lingers as a zombie, and never kills it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace tavro::shell {

[[nodiscard]] std::expected<void, std::string> open_with_desktop(const std::filesystem::path& path);

}  // namespace tavro::shell
