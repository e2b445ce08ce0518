// What the GTK shell asks of an X11 display directly. Kept apart because
// Xlib's headers define macros (Status, None, Bool) that clash with ours.
#include <fmt/format.h>

#include "shell/gtk/gtk_internal.hpp"

// After our own headers, so that Xlib's macros reach nothing of ours.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace quillet_lib::shell::gtk {

bool is_x11_display() {
  GdkDisplay* display = gdk_display_get_default();
  return display && GDK_IS_X11_DISPLAY(display);
}

// An XEmbed system tray owns the selection _NET_SYSTEM_TRAY_S<screen> while it runs.
bool xembed_tray_present() {
  if (!is_x11_display()) return false;
  GdkDisplay* display = gdk_display_get_default();
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  const std::string name = fmt::format("_NET_SYSTEM_TRAY_S{}", DefaultScreen(x));
  const Atom selection = gdk_x11_get_xatom_by_name_for_display(display, name.c_str());
  return XGetSelectionOwner(x, selection) != None;
}

}  // namespace quillet_lib::shell::gtk
