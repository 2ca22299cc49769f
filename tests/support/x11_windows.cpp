/*
 * Drives a real X server from tests. The free functions each open their own connection to
 * $DISPLAY, act, and close it again, while XSession holds one connection from its construction to
 * its destruction for repeated grabs and input. Window actions visit the root's direct children
 * whose title matches exactly. Clicks and keys go through the XTest extension. Every pixel read is
 * masked to its low 24 bits.
 */
#include "tests/support/x11_windows.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cstring>
#include <string>
#include <thread>

namespace tavro::testing {

namespace {

// Calls `act` with each top-level window titled `title`; how many there were.
template <typename Act>
int for_windows_titled(Display* display, const char* title, Act act) {
  int found = 0;
  Window root_window = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  // Only the root's direct children are listed, not windows nested below them; if the query fails,
  // nothing is visited and 0 is returned.
  if (XQueryTree(display, DefaultRootWindow(display), &root_window, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count; ++i) {
      char* name = nullptr;
      // XFetchName fails or yields null for a window without a name, and such a window is skipped;
      // a fetched name is freed whether it matched or not.
      if (XFetchName(display, children[i], &name) && name != nullptr) {
        // Exact, case-sensitive match: "Tavro" and "tavro" differ.
        if (std::strcmp(name, title) == 0) {
          act(children[i]);
          ++found;
        }
        XFree(name);
      }
    }
    if (children != nullptr) XFree(children);
  }
  // Waits until the server has processed whatever `act` queued, so the sends or resizes are done
  // before the caller closes the connection.
  XSync(display, False);
  return found;
}

}  // namespace

int close_windows_titled(const char* title) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return 0;
  // With only_if_exists False the atoms are created if absent, so both ids are usable.
  const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
  const Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
  // Builds a WM_PROTOCOLS client message in format 32, with the WM_DELETE_WINDOW atom first and a
  // timestamp second; the window's own program decides whether to close.
  const int sent = for_windows_titled(display, title, [&](Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = protocols;
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(delete_window);
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask and no propagation, the X protocol delivers the event to the client
    // that created the window.
    XSendEvent(display, window, False, NoEventMask, &event);
  });
  XCloseDisplay(display);
  // Counts the windows the request was sent to, not the windows that actually closed.
  return sent;
}

int resize_windows_titled(const char* title, int width, int height) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return 0;
  const int resized = for_windows_titled(display, title, [&](Window window) {
    XResizeWindow(display, window, static_cast<unsigned>(width), static_cast<unsigned>(height));
  });
  XCloseDisplay(display);
  return resized;
}

long screen_pixel(int x, int y) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return -1;
  long colour = -1;
  if (XImage* image =
          XGetImage(display, DefaultRootWindow(display), x, y, 1, 1, AllPlanes, ZPixmap)) {
    // Keeps the low 24 bits as 0xRRGGBB: for example, 0xff336699 becomes 0x336699.
    colour = static_cast<long>(XGetPixel(image, 0, 0) & 0xffffff);
    XDestroyImage(image);
  }
  XCloseDisplay(display);
  return colour;
}

namespace {

// A display with the XTest extension, or null.
Display* open_xtest_display() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return nullptr;
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  // Without XTest, the connection is closed here so that it does not leak, and callers see null.
  if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
    XCloseDisplay(display);
    return nullptr;
  }
  return display;
}

void click_pointer(Display* display, int x, int y) {
  // A screen of -1 means the pointer's current screen; a press and release of button 1 then make
  // one left click at (x, y).
  XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
  XTestFakeButtonEvent(display, 1, True, CurrentTime);
  XTestFakeButtonEvent(display, 1, False, CurrentTime);
  XSync(display, False);
}

}  // namespace

bool click_at(int x, int y) {
  Display* display = open_xtest_display();
  if (display == nullptr) return false;
  click_pointer(display, x, y);
  XCloseDisplay(display);
  return true;
}

namespace {

void press_symbol(Display* display, KeySym symbol, bool shift, bool control) {
  const KeyCode code = XKeysymToKeycode(display, symbol);
  const KeyCode shift_code = XKeysymToKeycode(display, XK_Shift_L);
  const KeyCode control_code = XKeysymToKeycode(display, XK_Control_L);
  // Modifiers go down before the key and come up after it in reverse order, so the key is seen
  // with them held.
  if (control) XTestFakeKeyEvent(display, control_code, True, CurrentTime);
  if (shift) XTestFakeKeyEvent(display, shift_code, True, CurrentTime);
  XTestFakeKeyEvent(display, code, True, CurrentTime);
  XTestFakeKeyEvent(display, code, False, CurrentTime);
  if (shift) XTestFakeKeyEvent(display, shift_code, False, CurrentTime);
  if (control) XTestFakeKeyEvent(display, control_code, False, CurrentTime);
}

// The key of an ASCII letter, digit, space or question mark, and whether Shift makes it.
std::pair<KeySym, bool> key_of(char c) {
  if (c == ' ') return {XK_space, false};
  if (c == '?') return {XK_question, true};
  const bool upper = c >= 'A' && c <= 'Z';
  // An upper-case letter is turned into its lower-case keysym name plus Shift: 'Q' (81) + 32 gives
  // "q" (113). Lower-case letters and digits are already their own keysym names.
  const char name[2] = {upper ? static_cast<char>(c + 32) : c, '\0'};
  return {XStringToKeysym(name), upper};
}

}  // namespace

bool click_and_type(int x, int y, const char* ascii) {
  Display* display = open_xtest_display();
  if (display == nullptr) return false;
  click_pointer(display, x, y);
  // The click comes first so that the target has focus before any key arrives.
  for (const char* c = ascii; *c != '\0'; ++c) {
    const auto [symbol, shift] = key_of(*c);
    press_symbol(display, symbol, shift, false);
  }
  press_symbol(display, XK_Return, false, false);
  XSync(display, False);
  XCloseDisplay(display);
  return true;
}

// display_ stays null without a display or XTest, and every member checks it before use.
XSession::XSession() : display_(open_xtest_display()) {}

XSession::~XSession() {
  // display_ is held as void* so the header needs no Xlib include; each member casts it back.
  if (display_ != nullptr) XCloseDisplay(static_cast<Display*>(display_));
}

std::vector<std::uint32_t> XSession::grab(const ScreenArea& area) {
  std::vector<std::uint32_t> colours;
  auto* display = static_cast<Display*>(display_);
  // A zero or negative width or height gives an empty result.
  if (display == nullptr || area.width <= 0 || area.height <= 0) return colours;
  // XGetImage fails with an X error, which would end the test, for an area off the screen.
  const Screen* screen = DefaultScreenOfDisplay(display);
  // On a 1920-wide screen, x = 1900 with width = 30 reaches 1930 > 1920, so the result is empty.
  if (area.x < 0 || area.y < 0 || area.x + area.width > WidthOfScreen(screen) ||
      area.y + area.height > HeightOfScreen(screen))
    return colours;
  XImage* image = XGetImage(display, DefaultRootWindow(display), area.x, area.y,
                            static_cast<unsigned>(area.width), static_cast<unsigned>(area.height),
                            AllPlanes, ZPixmap);
  if (image == nullptr) return colours;
  // Row-major order: the pixel at (x, y) lands at index y * width + x.
  colours.reserve(static_cast<std::size_t>(area.width) * static_cast<std::size_t>(area.height));
  for (int y = 0; y < area.height; ++y) {
    for (int x = 0; x < area.width; ++x) {
      colours.push_back(static_cast<std::uint32_t>(XGetPixel(image, x, y) & 0xffffff));
    }
  }
  XDestroyImage(image);
  return colours;
}

void XSession::clear_screen() {
  auto* display = static_cast<Display*>(display_);
  if (display == nullptr) return;
  const Window root = DefaultRootWindow(display);
  // Setting the background alone repaints nothing; clearing the root then repaints its uncovered
  // parts black.
  XSetWindowBackground(display, root, BlackPixel(display, DefaultScreen(display)));
  XClearWindow(display, root);
  XSync(display, False);
}

void XSession::click(int x, int y) {
  if (display_ != nullptr) click_pointer(static_cast<Display*>(display_), x, y);
}

void XSession::type(const char* ascii, std::chrono::milliseconds between) {
  auto* display = static_cast<Display*>(display_);
  if (display == nullptr) return;
  for (const char* c = ascii; *c != '\0'; ++c) {
    // The pause comes before every key but the first, so none follows the last.
    if (c != ascii) std::this_thread::sleep_for(between);
    const auto [symbol, shift] = key_of(*c);
    press_symbol(display, symbol, shift, false);
    // The sync after each key makes the pause separate keys as the server sees them.
    XSync(display, False);
  }
}

void XSession::press(const char* keysym, bool control) {
  auto* display = static_cast<Display*>(display_);
  if (display == nullptr) return;
  press_symbol(display, XStringToKeysym(keysym), false, control);
  XSync(display, False);
}

}  // namespace tavro::testing
