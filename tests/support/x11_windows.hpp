// Closing a real program's window from outside, as the window manager's close does
// (WM_DELETE_WINDOW to each top-level window with the title). Kept apart from the tests:
// Xlib's macros clash with GoogleTest's names.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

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

// A rectangle of the screen.
struct ScreenArea {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// One connection to $DISPLAY that reads rectangles of the screen and types through the
// XTest extension, for tests that watch the screen many times a second (opening a
// connection each time would cost more than the reading). Use it from one thread.
class XSession {
 public:
  XSession();
  ~XSession();
  XSession(const XSession&) = delete;
  XSession& operator=(const XSession&) = delete;

  // False without a display or XTest.
  bool ready() const { return display_ != nullptr; }

  // The area's colours as 0xRRGGBB, row by row, as the X server holds them; empty on
  // failure or for an area not wholly on the screen.
  std::vector<std::uint32_t> grab(const ScreenArea& area);

  // Paints the screen black where no window is: a screen without a window manager keeps
  // what an ended program's window last showed until another window draws there.
  void clear_screen();
  void click(int x, int y);
  // Types `ascii` a key at a time, `between` apart (none after the last key).
  void type(const char* ascii, std::chrono::milliseconds between);
  // Presses and releases the key named `keysym` (X's names: "Return", "BackSpace",
  // "a"), with Control held when `control`.
  void press(const char* keysym, bool control = false);

 private:
  void* display_ = nullptr;
};

}  // namespace tavro::testing
