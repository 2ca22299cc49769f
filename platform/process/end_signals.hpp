// Ending the program on the signals that ask it to end: SIGTERM (a logout, a service
// manager), SIGINT (Ctrl+C in a terminal) and SIGHUP (its terminal closed). The
// program then ends the way its own quit does, so its model servers are stopped and
// their key files deleted rather than left behind.
//
// The signal handler only writes the signal's number into a pipe; a thread of its own
// reads it and runs the caller's function there, never inside the handler. The first
// of the three signals runs it, once; from then on the three have their default effect
// again, so a second one ends the process at once should the shut-down hang.
//
// A signal this process inherited as ignored (`nohup`, a background job of a shell
// without job control) is left ignored, before and after the first signal alike.
//
// Threads: call once, early (before the program starts threads is best, though any
// thread may call it). The function runs on the signal thread and must hand work on
// to where it belongs.
#pragma once

#include <expected>
#include <functional>
#include <string>

namespace tavro::platform {

// Installs the handlers; `end` gets the signal's number. Fails with the error's text
// (platform/errors/error_text.hpp) when the pipe or the thread cannot be made (nothing
// is installed then).
[[nodiscard]] std::expected<void, std::string> on_end_signal(std::function<void(int)> end);

}  // namespace tavro::platform
