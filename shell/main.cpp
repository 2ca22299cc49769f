// Process entry. Started with "--extract-pdf" as its first argument the program is the
// PDF child process, decided before anything else is set up (no window, no service, no
// database). Otherwise it is the desktop application, which lives in a library of the
// program opened only now (desktop_library.hpp), so the child loads none of it.
#include <unistd.h>

#include <cstdio>

#include "core/extract/pdf_child/run_pdf_helper.hpp"
#include "platform/fs/known_folders.hpp"
#include "shell/command_line.hpp"
#include "shell/desktop_library.hpp"

int main(int argc, char** argv) {
  const auto args = tavro::shell::program_arguments(argc, argv);
  if (tavro::shell::is_pdf_child_mode(args)) {
    return tavro::pdf_child::run_pdf_helper(tavro::shell::pdf_child_args(args));
  }
  // The desktop entry ends the process itself; this is the way out when it cannot run.
  const int code =
      tavro::shell::run_desktop_library(tavro::platform::program_dir(), argc, argv);
  std::fflush(stderr);
  _exit(code);
}
