// Closing a real program's window from outside, as the window manager's close does
// (WM_DELETE_WINDOW to each top-level window with the title). Kept apart from the tests:
// Xlib's macros clash with GoogleTest's names.
#pragma once

namespace tavro::testing {

// How many windows on $DISPLAY got the request; 0 without a display.
int close_windows_titled(const char* title);

// Resizes each top-level window with the title to `width` x `height`, as a window
// manager would on the user's drag; how many there were, 0 without a display.
int resize_windows_titled(const char* title, int width, int height);

// The colour shown at (x, y) of the screen, as 0xRRGGBB: what the X server holds, so what
// the user sees, not a fresh drawing of the page. -1 without a display.
long screen_pixel(int x, int y);

// Clicks at (x, y) of the screen through the XTest extension, as a user would. False
// without a display or XTest.
bool click_at(int x, int y);

// Clicks at (x, y) of the screen, then types `ascii` and presses Return, through the
// XTest extension, as a user would. False without a display or XTest.
bool click_and_type(int x, int y, const char* ascii);

}  // namespace tavro::testing
