// The desktop application lives in a shared library of the program,
// `libtavro_desktop.so` beside the executable, so that the PDF child (the same
// executable started with "--extract-pdf") loads none of the window's libraries (GTK,
// WebKit, their dependencies) nor the page. The entry opens the library only for the
// desktop mode and hands it the whole command line.
//
// Threads: the process's main thread, once.
#pragma once

#include <filesystem>
#include <optional>

namespace tavro::shell {

inline constexpr const char* DESKTOP_LIBRARY_NAME = "libtavro_desktop.so";
// The one function the library exports: `int tavro_desktop_main(int argc, char** argv)`,
// the desktop application from start to exit code.
inline constexpr const char* DESKTOP_ENTRY_NAME = "tavro_desktop_main";

// Opens the library in `program_dir` (the folder of the running executable) and runs its
// entry; the exit code. When the folder is unknown (never the working folder instead),
// or the library cannot be opened or lacks its entry: "fel vid start av Tavro: …" on
// standard error and 1.
int run_desktop_library(const std::optional<std::filesystem::path>& program_dir, int argc,
                        char** argv);

}  // namespace tavro::shell
