/*
 * Drives the X display for end-to-end tests: it fakes pointer motion and clicks through XTest,
 * lists the WM_CLASS of this process's mapped windows, and runs openbox as a child process for the
 * lifetime of a WindowManager object. Each free function opens and closes its own display
 * connection, so no X state is kept between calls. The manager counts as running only once the
 * root window carries _NET_SUPPORTING_WM_CHECK, which the constructor polls for.
 */
#include "tests/shell/e2e/x_pointer.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

namespace quillet_e2e {
namespace {

// The one value of the 32-bit property `name` of `w`, when it has one of `type`.
std::optional<unsigned long> single_property(Display* d, Window w, const char* name, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  // Asks for one 32-bit item at offset 0 without deleting it; Xlib hands 32-bit items back as
  // unsigned long, hence the cast, and a missing property, another type or a count other than one
  // gives an empty result.
  const int rc =
      XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 1, False, type, &actual, &format, &count, &after, &data);
  std::optional<unsigned long> value;
  if (rc == Success && actual == type && count == 1 && data) value = *reinterpret_cast<unsigned long*>(data);
  if (data) XFree(data);
  return value;
}

// A window manager announces itself with _NET_SUPPORTING_WM_CHECK on the root window.
bool manager_present(Display* d) {
  return single_property(d, DefaultRootWindow(d), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW).has_value();
}

void collect_wm_classes(Display* d, Window w, std::vector<std::string>& out) {
  XWindowAttributes attributes;
  XClassHint hint;
  // Only viewable windows with a class hint are considered; unmapped windows still have their
  // children walked below.
  if (XGetWindowAttributes(d, w, &attributes) && attributes.map_state == IsViewable && XGetClassHint(d, w, &hint)) {
    const auto pid = single_property(d, w, "_NET_WM_PID", XA_CARDINAL);
    // A window whose _NET_WM_PID is absent or names another process is skipped, so other clients
    // on the display are not listed.
    const bool ours = pid && static_cast<pid_t>(*pid) == ::getpid();
    if (ours)
      out.push_back(std::string(hint.res_name ? hint.res_name : "") + "/" + (hint.res_class ? hint.res_class : ""));
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
  }
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &n)) return;
  for (unsigned int i = 0; i < n; ++i) collect_wm_classes(d, children[i], out);
  if (children) XFree(children);
}

}  // namespace

std::vector<std::string> viewable_wm_classes() {
  std::vector<std::string> out;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return out;
  collect_wm_classes(d, DefaultRootWindow(d), out);
  XCloseDisplay(d);
  return out;
}

void press_at(int x, int y) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return;
  XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
  XFlush(d);
  // The flushes and pauses let the client see the pointer arrive before the press and keep the
  // button down long enough to count as a click.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XFlush(d);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XFlush(d);
  XCloseDisplay(d);
}

WindowManager::WindowManager() {
  pid_ = ::fork();
  if (pid_ == 0) {
    ::execlp("openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (pid_ < 0) return;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Polls every 50 ms for up to 20 seconds; running_ is set by the condition itself, so it stays
  // false on timeout.
  while (!(running_ = manager_present(d)) && std::chrono::steady_clock::now() < end) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;  // it could not start (not installed?)
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  XCloseDisplay(d);
}

WindowManager::~WindowManager() {
  // pid_ is -1 when fork failed or the child already exited and was reaped, so only a live child
  // is signalled and then waited for.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

}  // namespace quillet_e2e
