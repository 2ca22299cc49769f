// Closing a real program's window from outside, as the window manager's close does
// (WM_DELETE_WINDOW to each top-level window with the title). Kept apart from the tests:
// Xlib's macros clash with GoogleTest's names.
#pragma once

namespace tavro::testing {

// How many windows on $DISPLAY got the request; 0 without a display.
int close_windows_titled(const char* title);

}  // namespace tavro::testing
