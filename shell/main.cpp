// Process entry. Started with "--extract-pdf" as its first argument the program is the
// PDF child process, decided before anything else is set up (no window, no service, no
// database). Otherwise it is the desktop application.
//
// The process ends with _exit once its output is flushed: the ask, rescan and watch
// workers are detached and may still be running, and static destructors must not run
// under them.
#include <unistd.h>

#include <cstdio>

#include "core/extract/pdf_child/run_pdf_helper.hpp"
#include "shell/app.hpp"
#include "shell/command_line.hpp"

int main(int argc, char** argv) {
  const auto args = tavro::shell::program_arguments(argc, argv);
  if (tavro::shell::is_pdf_child_mode(args)) {
    return tavro::pdf_child::run_pdf_helper(tavro::shell::pdf_child_args(args));
  }
  const int code = tavro::shell::run_desktop_app(args);
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}
