// The GTK shell's status-bar icon as a StatusNotifierItem, against a real
// session bus of the test's own: the test plays the desktop's status area (a
// StatusNotifierWatcher and a host reading the item and its menu over GDBus)
// on an Xvfb display without any XEmbed tray unless a test makes one.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "backends.hpp"
#include "shell/tray.hpp"
#include "support/status_notifier_watcher.hpp"

// Last: Xlib's macros (Status, Bool) would otherwise rename ours.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#undef Status

namespace quillet_lib::shell {
namespace {

using testing_backends::GtkBackend;

void pump() {
  GtkBackend::pump();
}

bool pump_until(const std::function<bool()>& done) {
  return quillet_test::wait_until([&] {
    pump();
    return done();
  });
}

// The desktop's status area: a watcher that items register with, and a host
// that reads and drives them, on a bus connection of its own.
class StatusArea {
 public:
  explicit StatusArea(const std::string& address) {
    GError* error = nullptr;
    connection_ =
        g_dbus_connection_new_for_address_sync(address.c_str(),
                                               GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                               nullptr, nullptr, &error);
    EXPECT_TRUE(connection_) << (error ? error->message : "");
    if (error) g_error_free(error);
    node_ = g_dbus_node_info_new_for_xml(quillet_test::STATUS_NOTIFIER_WATCHER_XML, nullptr);
    static const GDBusInterfaceVTable VTABLE = {on_call, on_property, nullptr, {}};
    g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", node_->interfaces[0], &VTABLE, this,
                                      nullptr, nullptr);
    g_dbus_connection_signal_subscribe(connection_, nullptr, "org.kde.StatusNotifierItem", nullptr,
                                       "/StatusNotifierItem", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this,
                                       nullptr);
  }
  ~StatusArea() {
    stop_watcher();
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
    g_dbus_node_info_unref(node_);
  }

  // Takes the watcher's name; false when the bus did not give it.
  bool start_watcher() {
    owned_ = false;
    owner_ = g_bus_own_name_on_connection(connection_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                                          on_acquired, nullptr, this, nullptr);
    return pump_until([&] { return owned_; });
  }
  void stop_watcher() {
    if (owner_) g_bus_unown_name(owner_);
    owner_ = 0;
  }

  // Calls a method and waits for the answer; nothing on an error (in `error_text`).
  GVariant* call(const std::string& service, const char* path, const char* interface, const char* method,
                 GVariant* parameters) {
    struct Pending {
      bool done = false;
      GVariant* reply = nullptr;
      std::string error;
    } pending;
    g_dbus_connection_call(
        connection_, service.c_str(), path, interface, method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000,
        nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto& p = *static_cast<Pending*>(data);
          GError* error = nullptr;
          p.reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (error) {
            p.error = error->message;
            g_error_free(error);
          }
          p.done = true;
        },
        &pending);
    EXPECT_TRUE(pump_until([&] { return pending.done; })) << method;
    error_text = pending.error;
    return pending.reply;
  }

  // One property of the item at `service`.
  GVariant* item_property(const std::string& service, const char* name) {
    GVariant* reply = call(service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
    if (!reply) return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
  }
  std::string item_string(const std::string& service, const char* name) {
    GVariant* v = item_property(service, name);
    if (!v) return "<" + error_text + ">";
    std::string out =
        g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)
            ? g_variant_get_string(v, nullptr)
            : g_variant_print(v, FALSE);
    g_variant_unref(v);
    return out;
  }

  // The item's method, as a click in the status area calls it.
  bool item_call(const std::string& service, const char* method, GVariant* parameters) {
    GVariant* reply = call(service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", method, parameters);
    if (reply) g_variant_unref(reply);
    return reply != nullptr;
  }
  GVariant* menu_call(const std::string& service, const char* method, GVariant* parameters) {
    return call(service, "/MenuBar", "com.canonical.dbusmenu", method, parameters);
  }

  // "sender service" of every registration, in order.
  std::vector<std::string> registrations;
  // Set: the watcher answers every registration with an error, and keeps the
  // refused services here.
  bool refuse = false;
  std::vector<std::string> refusals;
  // The item's signals, "NewStatus Passive" with the argument.
  std::vector<std::string> signals;
  std::string error_text;

 private:
  static void on_acquired(GDBusConnection*, const gchar*, gpointer data) {
    static_cast<StatusArea*>(data)->owned_ = true;
  }

  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto& self = *static_cast<StatusArea*>(data);
    const char* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    if (std::string_view(method) == "RegisterStatusNotifierItem") {
      if (self.refuse) {
        self.refusals.push_back(service);
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "not taken");
        return;
      }
      self.registrations.push_back(std::string(sender) + " " + service);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                               gpointer) {
    const std::string_view n = name;
    if (n == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (n == "ProtocolVersion") return g_variant_new_int32(0);
    return g_variant_new_strv(nullptr, 0);
  }

  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                        GVariant* parameters, gpointer data) {
    std::string s = name;
    if (g_variant_n_children(parameters) == 1) {
      const char* arg = nullptr;
      g_variant_get(parameters, "(&s)", &arg);
      s += std::string(" ") + arg;
    }
    static_cast<StatusArea*>(data)->signals.push_back(s);
  }

  GDBusConnection* connection_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  guint owner_ = 0;
  bool owned_ = false;
};

std::string shipped_icon() {
  return quillet_test::read_file(std::filesystem::path(QUILLET_SOURCE_DIR) / "icons/32x32.png");
}

class Sni : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus_.started());
    auto address = bus_.read_line();
    ASSERT_TRUE(address.has_value());
    address_ = *address;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    const std::string why = backend_.start();
    if (!why.empty()) GTEST_SKIP() << why;
    started_ = true;
    area_ = std::make_unique<StatusArea>(address_);
  }
  void TearDown() override {
    area_.reset();
    if (started_) backend_.stop();
  }

  AppHandle& app() { return backend_.app(); }

  // The launcher's icon: the shipped image, "Quillet", "Open Quillet" then "Quit".
  std::shared_ptr<TrayIcon> build_icon() {
    const std::string png = shipped_icon();
    auto image = app().decode_png({reinterpret_cast<const std::uint8_t*>(png.data()), png.size()});
    EXPECT_TRUE(image.ok());
    image_ = *image;
    TrayIconConfig c;
    c.id = "quillet-tray";
    c.icon = *image;
    c.tooltip = "Quillet";
    c.menu = *menu_with_items({*menu_item("open", "Open Quillet", true), *menu_item("quit", "Quit", true)});
    c.menu_on_left_click = false;
    c.on_menu_event = [this](AppHandle&, const MenuEvent& e) {
      heard.push_back("menu " + e.id);
      if (e.id == "open" && bring_forward) bring_forward();
    };
    c.on_tray_icon_event = [this](TrayIcon&, const TrayIconEvent& e) {
      static const char* buttons[] = {"left", "right", "middle"};
      heard.push_back(std::string("click ") + buttons[int(e.button)] +
                      (e.button_state == MouseButtonState::Pressed ? " pressed" : " released"));
      if (e.button == MouseButton::Left && e.button_state == MouseButtonState::Released && bring_forward) {
        bring_forward();
      }
    };
    auto icon = app().build_tray_icon(std::move(c));
    EXPECT_TRUE(icon.ok()) << (icon.ok() ? "" : icon.error().text);
    pump();
    return icon.ok() ? *icon : nullptr;
  }

  gtk::StatusIcon* native() { return backend_.status_icon("quillet-tray"); }
  bool xembed_shown() {
    gtk::StatusIcon* s = native();
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    return s && s->icon && gtk_status_icon_get_visible(s->icon);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }

  // The item's bus name, from its last registration.
  std::string service() {
    if (area_->registrations.empty()) return "";
    const std::string& r = area_->registrations.back();
    return r.substr(r.find(' ') + 1);
  }

  // The exported menu's top-level items as "id:label".
  std::vector<std::string> layout() {
    std::vector<std::string> out;
    GVariant* reply =
        area_->menu_call(service(), "GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (!reply) return {"<" + area_->error_text + ">"};
    guint32 revision = 0;
    GVariant* root = nullptr;
    g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      gint32 id = 0;
      GVariant* props = nullptr;
      g_variant_get_child(child, 0, "i", &id);
      props = g_variant_get_child_value(child, 1);
      const char* label = "";
      g_variant_lookup(props, "label", "&s", &label);
      out.push_back(std::to_string(id) + ":" + label);
      g_variant_unref(props);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(reply);
    return out;
  }

  bool menu_event(gint32 id, const char* event) {
    GVariant* reply =
        area_->menu_call(service(), "Event", g_variant_new("(isvu)", id, event, g_variant_new_int32(0), guint32(0)));
    if (reply) g_variant_unref(reply);
    pump();
    return reply != nullptr;
  }

  quillet_test::BackgroundProcess bus_{{"dbus-daemon", "--session", "--nofork", "--print-address=1"}};
  std::string address_;
  GtkBackend backend_;
  bool started_ = false;
  std::unique_ptr<StatusArea> area_;
  Image image_;
  std::vector<std::string> heard;
  // What a left click and "Open Quillet" do besides being heard.
  std::function<void()> bring_forward;
};

TEST_F(Sni, RegistersWithTheWatcherAndShowsTheLaunchersIcon) {
  ASSERT_TRUE(area_->start_watcher());
  auto icon = build_icon();
  ASSERT_TRUE(icon);
  ASSERT_TRUE(pump_until([&] { return !area_->registrations.empty(); }));
  ASSERT_EQ(area_->registrations.size(), 1u);
  // Registered under the bus name it calls from.
  const std::string& r = area_->registrations[0];
  EXPECT_EQ(r.substr(0, r.find(' ')), service());
  EXPECT_EQ(service().front(), ':');

  EXPECT_EQ(area_->item_string(service(), "Id"), "quillet-tray");
  EXPECT_EQ(area_->item_string(service(), "Title"), "Quillet");
  EXPECT_EQ(area_->item_string(service(), "Status"), "Active");
  EXPECT_EQ(area_->item_string(service(), "Category"), "ApplicationStatus");
  EXPECT_EQ(area_->item_string(service(), "ItemIsMenu"), "false");
  EXPECT_EQ(area_->item_string(service(), "Menu"), "/MenuBar");
  EXPECT_EQ(area_->item_string(service(), "ToolTip"), "('', [], 'Quillet', '')");

  // One 32 x 32 pixmap, ARGB32 in network byte order.
  GVariant* pixmaps = area_->item_property(service(), "IconPixmap");
  ASSERT_TRUE(pixmaps);
  ASSERT_EQ(g_variant_n_children(pixmaps), 1u);
  gint32 width = 0;
  gint32 height = 0;
  GVariant* bytes = nullptr;
  g_variant_get_child(pixmaps, 0, "(ii@ay)", &width, &height, &bytes);
  EXPECT_EQ(width, 32);
  EXPECT_EQ(height, 32);
  gsize n = 0;
  const auto* argb = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &n, 1));
  ASSERT_EQ(n, 32u * 32u * 4u);
  ASSERT_EQ(image_.rgba.size(), n);
  for (std::size_t i = 0; i < n; i += 4) {
    ASSERT_EQ(argb[i], image_.rgba[i + 3]) << "alpha of pixel " << i / 4;
    ASSERT_EQ(argb[i + 1], image_.rgba[i]) << "red of pixel " << i / 4;
    ASSERT_EQ(argb[i + 2], image_.rgba[i + 1]) << "green of pixel " << i / 4;
    ASSERT_EQ(argb[i + 3], image_.rgba[i + 2]) << "blue of pixel " << i / 4;
  }
  g_variant_unref(bytes);
  g_variant_unref(pixmaps);

  // The watcher's status area shows it; no XEmbed icon doubles it.
  EXPECT_TRUE(app().status_area_available());
  ASSERT_TRUE(native());
  EXPECT_EQ(native()->icon, nullptr);
}

TEST_F(Sni, ClicksAndTheExportedMenuReachTheCallbacks) {
  ASSERT_TRUE(area_->start_watcher());
  auto icon = build_icon();
  ASSERT_TRUE(pump_until([&] { return !area_->registrations.empty(); }));

  // A left click is the item's primary action; a middle click its secondary one.
  ASSERT_TRUE(area_->item_call(service(), "Activate", g_variant_new("(ii)", 10, 10)));
  pump();
  EXPECT_EQ(heard, (std::vector<std::string>{"click left pressed", "click left released"}));
  heard.clear();
  ASSERT_TRUE(area_->item_call(service(), "SecondaryActivate", g_variant_new("(ii)", 10, 10)));
  ASSERT_TRUE(area_->item_call(service(), "Scroll", g_variant_new("(is)", 120, "vertical")));
  pump();
  EXPECT_EQ(heard, (std::vector<std::string>{"click middle pressed", "click middle released"}));
  heard.clear();

  EXPECT_EQ(layout(), (std::vector<std::string>{"1:Open Quillet", "2:Quit"}));
  ASSERT_TRUE(menu_event(2, "hovered"));
  ASSERT_TRUE(menu_event(1, "clicked"));
  ASSERT_TRUE(menu_event(2, "clicked"));
  EXPECT_EQ(heard, (std::vector<std::string>{"menu open", "menu quit"}));
  EXPECT_FALSE(menu_event(7, "clicked")) << "an unknown item is refused";

  const char* const enabled[] = {"enabled", nullptr};
  GVariant* group =
      area_->menu_call(service(), "GetGroupProperties",
                       g_variant_new("(@ai^as)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0), enabled));
  ASSERT_TRUE(group) << area_->error_text;
  EXPECT_EQ(std::string(g_variant_print(group, FALSE)),
            "([(0, {}), (1, {'enabled': <true>}), (2, {'enabled': <true>})],)");
  g_variant_unref(group);

  // A status area that draws no menu of its own asks for ours.
  ASSERT_TRUE(area_->item_call(service(), "ContextMenu", g_variant_new("(ii)", 10, 10)));
  pump();
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(native()->menu)));
  gtk_menu_popdown(native()->menu);
  pump();
}

TEST_F(Sni, RefreshesTellTheStatusArea) {
  ASSERT_TRUE(area_->start_watcher());
  auto icon = build_icon();
  ASSERT_TRUE(pump_until([&] { return !area_->registrations.empty(); }));
  area_->signals.clear();
  ASSERT_TRUE(icon->set_visible(false).ok());
  ASSERT_TRUE(pump_until([&] { return !area_->signals.empty(); }));
  EXPECT_EQ(area_->item_string(service(), "Status"), "Passive");
  ASSERT_TRUE(icon->set_icon(image_).ok());
  ASSERT_TRUE(icon->set_visible(true).ok());
  ASSERT_TRUE(pump_until([&] {
    return std::find(area_->signals.begin(), area_->signals.end(), "NewStatus Active") != area_->signals.end();
  }));
  EXPECT_NE(std::find(area_->signals.begin(), area_->signals.end(), "NewIcon"), area_->signals.end());
  EXPECT_NE(std::find(area_->signals.begin(), area_->signals.end(), "NewStatus Passive"), area_->signals.end());
  EXPECT_EQ(area_->item_string(service(), "Status"), "Active");
}

// No watcher at start: the XEmbed icon stands in on X11, and nothing shows it
// (Xvfb has no tray). A watcher that comes later gets the item and the XEmbed
// icon goes; one that goes away brings it back, and one that starts again
// gets the item again.
TEST_F(Sni, AWatcherThatStartsLateOrRestartsGetsTheItem) {
  auto icon = build_icon();
  ASSERT_TRUE(icon);
  EXPECT_TRUE(xembed_shown());
  EXPECT_FALSE(app().status_area_available());

  ASSERT_TRUE(area_->start_watcher());
  ASSERT_TRUE(pump_until([&] { return area_->registrations.size() == 1; }));
  // Shown once the watcher's answer is in.
  ASSERT_TRUE(pump_until([&] { return app().status_area_available(); }));
  EXPECT_FALSE(xembed_shown());
  EXPECT_EQ(area_->item_string(service(), "Id"), "quillet-tray");

  area_->stop_watcher();
  ASSERT_TRUE(pump_until([&] { return xembed_shown(); }));
  EXPECT_FALSE(app().status_area_available());

  ASSERT_TRUE(area_->start_watcher());
  ASSERT_TRUE(pump_until([&] { return area_->registrations.size() == 2; }));
  ASSERT_TRUE(pump_until([&] { return app().status_area_available(); }));
  EXPECT_FALSE(xembed_shown());
}

// A stand-in XEmbed system tray: the owner of _NET_SYSTEM_TRAY_S0.
class XEmbedTray {
 public:
  XEmbedTray() : x_(XOpenDisplay(std::getenv("DISPLAY"))) {
    EXPECT_TRUE(x_);
    if (!x_) return;
    tray_ = XCreateSimpleWindow(x_, DefaultRootWindow(x_), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(x_, XInternAtom(x_, "_NET_SYSTEM_TRAY_S0", False), tray_, CurrentTime);
    XSync(x_, False);
  }
  ~XEmbedTray() {
    if (!x_) return;
    XDestroyWindow(x_, tray_);
    XSync(x_, False);
    XCloseDisplay(x_);
  }
  XEmbedTray(const XEmbedTray&) = delete;
  XEmbedTray& operator=(const XEmbedTray&) = delete;

 private:
  Display* x_;
  ::Window tray_ = 0;
};

// A watcher that refuses the item shows no icon: it is no status area. The
// XEmbed icon stands in where a tray runs; without one there is none at all.
TEST_F(Sni, AWatcherThatRefusesTheItemIsNoStatusArea) {
  area_->refuse = true;
  ASSERT_TRUE(area_->start_watcher());
  auto icon = build_icon();
  ASSERT_TRUE(icon);
  ASSERT_TRUE(pump_until([&] { return !area_->refusals.empty(); }));
  // Once the refusal is in: no status area, and the XEmbed icon stands in.
  ASSERT_TRUE(pump_until([&] { return xembed_shown(); }));
  EXPECT_FALSE(app().status_area_available());
  {
    XEmbedTray tray;
    EXPECT_TRUE(app().status_area_available());
    EXPECT_TRUE(xembed_shown());
  }
  EXPECT_FALSE(app().status_area_available());

  // The watcher starts again and now takes the item: it shows the icon.
  area_->stop_watcher();
  pump();
  area_->refuse = false;
  ASSERT_TRUE(area_->start_watcher());
  ASSERT_TRUE(pump_until([&] { return area_->registrations.size() == 1; }));
  ASSERT_TRUE(pump_until([&] { return app().status_area_available(); }));
  EXPECT_FALSE(xembed_shown());
}

// The user time a window manager weighs against focus stealing when the
// window asks to be raised: _NET_WM_USER_TIME of the window, or of the window
// that _NET_WM_USER_TIME_WINDOW names; -1 when it has none.
long user_time(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (!gdk) return -1;
  Display* x = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gdk));
  XSync(x, False);
  auto cardinal = [&](::Window w, const char* name) {
    Atom type = 0;
    int format = 0;
    unsigned long n = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    long value = -1;
    if (XGetWindowProperty(x, w, XInternAtom(x, name, False), 0, 1, False, AnyPropertyType, &type, &format, &n, &after,
                           &data) == Success &&
        data && n == 1 && format == 32) {
      value = *reinterpret_cast<long*>(data);
    }
    if (data) XFree(data);
    return value;
  };
  const ::Window toplevel = GDK_WINDOW_XID(gdk);
  if (const long own = cardinal(toplevel, "_NET_WM_USER_TIME"); own != -1) return own;
  const long other = cardinal(toplevel, "_NET_WM_USER_TIME_WINDOW");
  return other > 0 ? cardinal(::Window(other), "_NET_WM_USER_TIME") : -1;
}

// A status area that hands the item an activation token before a click:
// bringing the window forward passes that token on to the window system with
// the window (on X11 as its start-up id, whose time becomes the window's user
// time; on Wayland as the xdg-activation token of the focus request).
TEST_F(Sni, TheActivationTokenOfAClickGoesWithTheWindowBroughtForward) {
  WindowConfig config;
  config.label = "main";
  config.url = "index.html";
  config.title = "Quillet";
  config.inner_size = {640, 480};
  auto window = app().build_window(config);
  ASSERT_TRUE(window.ok()) << window.error();
  ASSERT_TRUE((*window)->show().ok());
  pump();
  bring_forward = [&] {
    (void)(*window)->show();
    (void)app().show_app();
    (void)(*window)->set_focus();
  };
  ASSERT_TRUE(area_->start_watcher());
  auto icon = build_icon();
  ASSERT_TRUE(pump_until([&] { return !area_->registrations.empty(); }));
  GtkWindow* gtk_window = backend_.window("main")->window;

  // A click without a token hands none on.
  ASSERT_TRUE(area_->item_call(service(), "Activate", g_variant_new("(ii)", 0, 0)));
  pump();
  const long before = user_time(gtk_window);
  EXPECT_NE(before, 4242);

  ASSERT_TRUE(area_->item_call(service(), "ProvideXdgActivationToken", g_variant_new("(s)", "click-token_TIME4242")))
      << area_->error_text;
  ASSERT_TRUE(area_->item_call(service(), "Activate", g_variant_new("(ii)", 0, 0)));
  ASSERT_TRUE(pump_until([&] { return user_time(gtk_window) == 4242; })) << user_time(gtk_window);

  // "Open Quillet" in the exported menu does the same with the token given before it.
  ASSERT_TRUE(area_->item_call(service(), "ProvideXdgActivationToken", g_variant_new("(s)", "menu-token_TIME4343")));
  ASSERT_TRUE(menu_event(1, "clicked"));
  ASSERT_TRUE(pump_until([&] { return user_time(gtk_window) == 4343; })) << user_time(gtk_window);

  EXPECT_EQ(heard, (std::vector<std::string>{"click left pressed", "click left released", "click left pressed",
                                             "click left released", "menu open"}));

  // A token is spent by the request it came with: a later click does not reuse it.
  (void)(*window)->hide();
  pump();
  ASSERT_TRUE(area_->item_call(service(), "ProvideXdgActivationToken", g_variant_new("(s)", "once_TIME4444")));
  ASSERT_TRUE(area_->item_call(service(), "ContextMenu", g_variant_new("(ii)", 0, 0)));
  pump();
  gtk_menu_popdown(native()->menu);
  ASSERT_TRUE(area_->item_call(service(), "Activate", g_variant_new("(ii)", 0, 0)));
  pump();
  EXPECT_EQ(user_time(gtk_window), 4343);
}

// An XEmbed system tray owns the selection _NET_SYSTEM_TRAY_S<screen>.
TEST_F(Sni, AnXEmbedTrayIsAStatusAreaToo) {
  auto icon = build_icon();
  ASSERT_TRUE(icon);
  EXPECT_FALSE(app().status_area_available());

  Display* x = XOpenDisplay(std::getenv("DISPLAY"));
  ASSERT_TRUE(x);
  const ::Window tray = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 1, 1, 0, 0, 0);
  const Atom selection = XInternAtom(x, "_NET_SYSTEM_TRAY_S0", False);
  XSetSelectionOwner(x, selection, tray, CurrentTime);
  XSync(x, False);
  EXPECT_TRUE(app().status_area_available());
  XDestroyWindow(x, tray);
  XSync(x, False);
  EXPECT_FALSE(app().status_area_available());
  XCloseDisplay(x);
}

}  // namespace
}  // namespace quillet_lib::shell
