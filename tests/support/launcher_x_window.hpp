// The launcher's main window as an X client sees it, and its close button as
// a window manager passes it on: for tests that drive the built executable
// under Xvfb.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstring>

namespace quillet_test {

// The first top-level window of the launcher's class on `x`'s screen (only
// one on screen when `on_screen_only`); 0 while there is none.
inline ::Window launcher_main_window(Display* x, bool on_screen_only) {
  ::Window root = 0;
  ::Window parent = 0;
  ::Window* children = nullptr;
  unsigned n = 0;
  ::Window found = 0;
  if (XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &n)) {
    for (unsigned i = 0; i < n && !found; ++i) {
      XClassHint hint{};
      if (!XGetClassHint(x, children[i], &hint)) continue;
      XWindowAttributes a;
      if (hint.res_name && std::strcmp(hint.res_name, "com.quillet.tanager") == 0 &&
          (!on_screen_only || (XGetWindowAttributes(x, children[i], &a) && a.map_state == IsViewable))) {
        found = children[i];
      }
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
    }
    if (children) XFree(children);
  }
  return found;
}

// Sends the close button's request to `w`, and returns once the X server has
// handled it: a request only flushed may be lost when the sender ends or
// stalls on a busy machine.
inline void send_close(Display* x, ::Window w) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = long(XInternAtom(x, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(x, w, False, NoEventMask, &e);
  XSync(x, False);
}

}  // namespace quillet_test
