// Starting the installed version in place of this process.
//
// At start the process entry remembers its arguments and the program path that
// /proc/self/exe names then (after the update's rename that link reads "... (deleted)",
// so it must be read before). On the way out, once the window is gone, watching has
// stopped and the engine has shut down, the exit path calls exec_remembered_program when
// an update asked for it: every descriptor above standard error is made close-on-exec
// and the new program replaces this one with the same arguments and the same process id.
//
// Threads: remember_program at start on the main thread; the request flag from any
// thread; exec_remembered_program on the exit path, with no other thread left that
// matters.
#pragma once

#include <span>

namespace tavro::platform::updater {

// Keeps argv and the program path for a later relaunch.
void remember_program(std::span<char* const> argv);

// Marks that the exit path should start the new program.
void request_relaunch();
[[nodiscard]] bool relaunch_requested();

// Replaces the process with the remembered program and arguments. Returns only when
// that failed (or nothing was remembered); the caller then ends with exit code 0.
void exec_remembered_program();

}  // namespace tavro::platform::updater
