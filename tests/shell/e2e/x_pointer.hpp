// Real pointer input and a real window manager on the X display, kept apart
// from code that includes headers the X11 macros would break.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace quillet_e2e {

// Moves the pointer to (x, y) in root coordinates and clicks the primary button.
void press_at(int x, int y);

// The WM_CLASS, as "instance/class", of every window of this process that is
// on screen.
std::vector<std::string> viewable_wm_classes();

// A window manager (openbox) on the display for as long as it lives, so that
// windows are placed, moved and re-mapped as on a user's desktop.
class WindowManager {
 public:
  WindowManager();
  ~WindowManager();
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;

  // True once the manager announced itself on the root window.
  bool running() const { return running_; }

 private:
  pid_t pid_ = -1;
  bool running_ = false;
};

}  // namespace quillet_e2e
