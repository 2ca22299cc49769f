// The desktop application's entry in `libtavro_desktop.so` (see desktop_library.hpp):
// everything the program does outside the PDF child mode.
//
// The process ends with _exit once its output is flushed: the ask, rescan and watch
// workers are detached and may still be running, and static destructors must not run
// under them.
#include <unistd.h>

#include <cstdio>
#include <span>

#include "platform/process/heap.hpp"
#include "platform/updater/relaunch.hpp"
#include "shell/app.hpp"
#include "shell/command_line.hpp"

extern "C" __attribute__((visibility("default"))) int tavro_desktop_main(int argc, char** argv) {
  // Before any thread starts. (The PDF child keeps the allocator's default: its
  // recognition allocates on every core at once.)
  tavro::platform::cap_heap_arenas(tavro::platform::PROGRAM_HEAP_ARENAS);
  // Read now: after an update's rename /proc/self/exe names the old, deleted file.
  tavro::platform::updater::remember_program(std::span<char* const>(argv, argc));
  const int code = tavro::shell::run_desktop_app(tavro::shell::program_arguments(argc, argv));
  std::fflush(stdout);
  std::fflush(stderr);
  // An installed update asked for the new program: the window is gone, watching has
  // stopped and the engine has shut down. Should the exec fail, the process ends with 0.
  if (tavro::platform::updater::relaunch_requested()) {
    tavro::platform::updater::exec_remembered_program();
    _exit(0);
  }
  _exit(code);
}
