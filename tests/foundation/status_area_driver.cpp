// Plays the desktop around the built executable: a status area on the session
// bus (a StatusNotifierWatcher and a host that reads and clicks the item, on
// GDBus) and the user's close button (WM_DELETE_WINDOW) on the X display.
// Run under xvfb-run and dbus-run-session:
//
//   status_area_driver quit|late|no-area|refused|leaves <executable>
//
// It prints one line per finding ("> registered", "> id quillet-tray", ...,
// "> exit 0") and ends with 0 once the scenario ran to its end, else 1.
#include <gio/gio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "support/launcher_x_window.hpp"
#include "support/status_notifier_watcher.hpp"

namespace {

GDBusConnection* BUS = nullptr;
std::vector<std::string> REGISTERED;  // the items' services
bool OWNED = false;
guint OWNER_ID = 0;
bool REFUSE = false;  // the watcher answers every registration with an error
pid_t CHILD = -1;
std::optional<int> CHILD_STATUS;

// Findings start with "> ": whatever else the bus starts may write here too.
void say(const std::string& line) {
  std::printf("> %s\n", line.c_str());
  std::fflush(stdout);
}

[[noreturn]] void fail(const std::string& why) {
  say("failed: " + why);
  if (CHILD > 0 && !CHILD_STATUS) ::kill(CHILD, SIGKILL);
  std::exit(1);
}

void reap() {
  if (CHILD_STATUS || CHILD <= 0) return;
  int status = 0;
  if (::waitpid(CHILD, &status, WNOHANG) == CHILD) CHILD_STATUS = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// Turns the main loop until `done`, for at most `seconds`.
bool wait_for(const std::function<bool()>& done, int seconds = 90) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    reap();
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
             GDBusMethodInvocation* invocation, gpointer) {
  const char* service = nullptr;
  g_variant_get(parameters, "(&s)", &service);
  if (std::strcmp(method, "RegisterStatusNotifierItem") == 0) {
    if (REFUSE) {
      say("refused");
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "not taken");
      return;
    }
    REGISTERED.emplace_back(service);
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                      gpointer) {
  if (std::strcmp(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (std::strcmp(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  return g_variant_new_strv(nullptr, 0);
}

void start_watcher() {
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(quillet_test::STATUS_NOTIFIER_WATCHER_XML, nullptr);
  static const GDBusInterfaceVTable VTABLE = {on_call, on_property, nullptr, {}};
  g_dbus_connection_register_object(BUS, "/StatusNotifierWatcher", node->interfaces[0], &VTABLE, nullptr, nullptr,
                                    nullptr);
  OWNED = false;
  OWNER_ID = g_bus_own_name_on_connection(
      BUS, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer) { OWNED = true; }, nullptr, nullptr, nullptr);
  if (!wait_for([] { return OWNED; }, 10)) fail("the watcher's name was not given");
}

// The status area goes away (its panel crashed or was removed).
void stop_watcher() {
  g_bus_unown_name(OWNER_ID);
  OWNER_ID = 0;
}

GVariant* call(const std::string& service, const char* path, const char* interface, const char* method,
               GVariant* parameters) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(BUS, service.c_str(), path, interface, method, parameters, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, &error);
  if (!reply) fail(std::string(method) + ": " + error->message);
  return reply;
}

GVariant* property(const std::string& service, const char* name) {
  GVariant* reply = call(service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

// What a host shows of the item, and the id of the menu item "Quit".
gint32 read_item(const std::string& service) {
  GVariant* id = property(service, "Id");
  say(std::string("id ") + g_variant_get_string(id, nullptr));
  g_variant_unref(id);
  GVariant* tooltip = property(service, "ToolTip");
  const char* title = nullptr;
  g_variant_get_child(tooltip, 2, "&s", &title);
  say(std::string("tooltip ") + title);
  g_variant_unref(tooltip);
  GVariant* pixmaps = property(service, "IconPixmap");
  for (gsize i = 0; i < g_variant_n_children(pixmaps); ++i) {
    gint32 w = 0;
    gint32 h = 0;
    GVariant* bytes = nullptr;
    g_variant_get_child(pixmaps, i, "(ii@ay)", &w, &h, &bytes);
    say("pixmap " + std::to_string(w) + "x" + std::to_string(h) + " " + std::to_string(g_variant_n_children(bytes)));
    g_variant_unref(bytes);
  }
  g_variant_unref(pixmaps);

  gint32 quit = -1;
  GVariant* reply = call(service, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                         g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  GVariant* root = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  std::string menu = "menu";
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* item = g_variant_get_variant(boxed);
    gint32 item_id = 0;
    g_variant_get_child(item, 0, "i", &item_id);
    GVariant* props = g_variant_get_child_value(item, 1);
    const char* label = "";
    g_variant_lookup(props, "label", "&s", &label);
    menu += std::string(" ") + label + ";";
    if (std::strcmp(label, "Quit") == 0) quit = item_id;
    g_variant_unref(props);
    g_variant_unref(item);
    g_variant_unref(boxed);
  }
  say(menu);
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(reply);
  return quit;
}

// --- the X display ---------------------------------------------------------------

Display* X_DISPLAY = nullptr;

// The launcher's main window (its only web-view window); 0 while there is none.
::Window main_window() {
  return quillet_test::launcher_main_window(X_DISPLAY, false);
}

bool shown() {
  const ::Window w = main_window();
  XWindowAttributes a;
  return w && XGetWindowAttributes(X_DISPLAY, w, &a) && a.map_state == IsViewable;
}

// The user's close button, as a window manager passes it on.
void close_window() {
  const ::Window w = main_window();
  if (!w) fail("no main window to close");
  quillet_test::send_close(X_DISPLAY, w);
}

void launch(const char* exe) {
  CHILD = ::fork();
  if (CHILD == 0) {
    // Its log lines go with the run's errors, apart from the findings.
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    ::execl(exe, exe, static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  if (CHILD < 0) fail("fork");
}

void wait_registered(std::size_t count) {
  if (!wait_for([&] { return REGISTERED.size() >= count || CHILD_STATUS.has_value(); })) fail("no registration");
  if (REGISTERED.size() < count) fail("the launcher ended before registering");
  say("registered");
}

void wait_shown() {
  if (!wait_for([] { return shown() || CHILD_STATUS.has_value(); })) fail("the window was not shown");
  if (!shown()) fail("the launcher ended before showing its window");
}

void close_and_expect_hidden() {
  close_window();
  if (!wait_for([] { return !shown() || CHILD_STATUS.has_value(); }, 30)) fail("close did not hide the window");
  if (CHILD_STATUS) fail("close ended the launcher");
  say("hidden");
}

void wait_exit() {
  if (!wait_for([] { return CHILD_STATUS.has_value(); }, 60)) fail("the launcher did not end");
  say("exit " + std::to_string(*CHILD_STATUS));
}

void choose(const std::string& service, gint32 item) {
  GVariant* r = call(service, "/MenuBar", "com.canonical.dbusmenu", "Event",
                     g_variant_new("(isvu)", item, "clicked", g_variant_new_int32(0), guint32(0)));
  g_variant_unref(r);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s quit|late|no-area|refused|leaves <executable>\n", argv[0]);
    return 2;
  }
  const std::string scenario = argv[1];
  X_DISPLAY = XOpenDisplay(nullptr);
  if (!X_DISPLAY) fail("no display");
  // A window may go between listing it and asking about it.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  GError* error = nullptr;
  BUS = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!BUS) fail(std::string("no session bus: ") + error->message);

  if (scenario == "quit") {
    // A status area from the start: close hides, the icon's left click
    // brings the window back, its menu's "Quit" ends the launcher.
    start_watcher();
    launch(argv[2]);
    wait_registered(1);
    const gint32 quit = read_item(REGISTERED.back());
    wait_shown();
    close_and_expect_hidden();
    GVariant* r = call(REGISTERED.back(), "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                       g_variant_new("(ii)", 0, 0));
    g_variant_unref(r);
    if (!wait_for(shown, 30)) fail("Activate did not show the window");
    say("shown");
    choose(REGISTERED.back(), quit);
    wait_exit();
  } else if (scenario == "late") {
    // The status area starts after the launcher: it gets the item, and from
    // then on close hides.
    launch(argv[2]);
    wait_shown();
    start_watcher();
    wait_registered(1);
    const gint32 quit = read_item(REGISTERED.back());
    close_and_expect_hidden();
    choose(REGISTERED.back(), quit);
    wait_exit();
  } else if (scenario == "no-area") {
    // No status area at all: the close button ends the launcher.
    launch(argv[2]);
    wait_shown();
    close_window();
    wait_exit();
  } else if (scenario == "refused") {
    // A watcher that refuses the item is no status area: the close button
    // ends the launcher.
    REFUSE = true;
    start_watcher();
    launch(argv[2]);
    wait_shown();
    close_window();
    wait_exit();
  } else if (scenario == "leaves") {
    // The status area goes away while the window is hidden: the window comes
    // back, and from then on the close button ends the launcher.
    start_watcher();
    launch(argv[2]);
    wait_registered(1);
    wait_shown();
    close_and_expect_hidden();
    stop_watcher();
    if (!wait_for([] { return shown() || CHILD_STATUS.has_value(); }, 30)) fail("the window stayed hidden");
    if (CHILD_STATUS) fail("the launcher ended");
    say("shown");
    close_window();
    wait_exit();
  } else {
    fail("unknown scenario " + scenario);
  }
  return 0;
}
