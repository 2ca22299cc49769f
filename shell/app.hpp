// The desktop application: the window layer started, the command router wired to it,
// set-up run once the main loop is ready (setup.hpp, then watching, the Service handed
// to the router, the window opened with the page), and shut-down when the window is
// destroyed.
//
// Threads: the calling thread becomes the GTK thread and stays in the main loop until
// the window is gone.
#pragma once

#include <string>
#include <vector>

namespace tavro::shell {

// Runs the application and returns the exit code: 0 once the window was closed; 1 when
// the window layer could not start ("fel vid start av Tavro: …" on standard error) or
// set-up failed (its text on standard error, no window shown).
int run_desktop_app(const std::vector<std::string>& args);

}  // namespace tavro::shell
