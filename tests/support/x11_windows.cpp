#include "tests/support/x11_windows.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cstring>
#include <string>

namespace tavro::testing {

namespace {

// Calls `act` with each top-level window titled `title`; how many there were.
template <typename Act>
int for_windows_titled(Display* display, const char* title, Act act) {
  int found = 0;
  Window root_window = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, DefaultRootWindow(display), &root_window, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count; ++i) {
      char* name = nullptr;
      if (XFetchName(display, children[i], &name) && name != nullptr) {
        if (std::strcmp(name, title) == 0) {
          act(children[i]);
          ++found;
        }
        XFree(name);
      }
    }
    if (children != nullptr) XFree(children);
  }
  XSync(display, False);
  return found;
}

}  // namespace

int close_windows_titled(const char* title) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return 0;
  const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
  const Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
  const int sent = for_windows_titled(display, title, [&](Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = protocols;
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(delete_window);
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
  });
  XCloseDisplay(display);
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
  if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
    XCloseDisplay(display);
    return nullptr;
  }
  return display;
}

void click(Display* display, int x, int y) {
  XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
  XTestFakeButtonEvent(display, 1, True, CurrentTime);
  XTestFakeButtonEvent(display, 1, False, CurrentTime);
  XSync(display, False);
}

}  // namespace

bool click_at(int x, int y) {
  Display* display = open_xtest_display();
  if (display == nullptr) return false;
  click(display, x, y);
  XCloseDisplay(display);
  return true;
}

bool click_and_type(int x, int y, const char* ascii) {
  Display* display = open_xtest_display();
  if (display == nullptr) return false;
  click(display, x, y);
  auto press = [display](KeySym symbol, bool shift) {
    const KeyCode code = XKeysymToKeycode(display, symbol);
    const KeyCode shift_code = XKeysymToKeycode(display, XK_Shift_L);
    if (shift) XTestFakeKeyEvent(display, shift_code, True, CurrentTime);
    XTestFakeKeyEvent(display, code, True, CurrentTime);
    XTestFakeKeyEvent(display, code, False, CurrentTime);
    if (shift) XTestFakeKeyEvent(display, shift_code, False, CurrentTime);
  };
  for (const char* c = ascii; *c != '\0'; ++c) {
    const char name[2] = {*c, '\0'};
    const bool upper = *c >= 'A' && *c <= 'Z';
    KeySym symbol = *c == ' ' ? XK_space : *c == '?' ? XK_question : XStringToKeysym(name);
    press(upper ? XStringToKeysym(std::string(1, static_cast<char>(*c + 32)).c_str()) : symbol,
          upper || *c == '?');
  }
  press(XK_Return, false);
  XSync(display, False);
  XCloseDisplay(display);
  return true;
}

}  // namespace tavro::testing
