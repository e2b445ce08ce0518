// A status-bar icon as a StatusNotifierItem on the session bus, the protocol
// of the status areas of Wayland desktops and of most X11 panels today: the
// item (org.kde.StatusNotifierItem) with its menu (com.canonical.dbusmenu),
// registered with the desktop's org.kde.StatusNotifierWatcher. Written on GDBus
// alone: the libraries that wrap the protocol leave out the item's primary
// action and its tooltip, which a left click and the tooltip need.
#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "logging/logging.hpp"
#include "shell/gtk/gtk_internal.hpp"
#include "support/child_env.hpp"

namespace quillet_lib::shell::gtk {

// dbus/status-notifier-item.xml, embedded at build time.
extern const std::span<const unsigned char> STATUS_NOTIFIER_ITEM_XML;

namespace {

constexpr const char* ITEM_PATH = "/StatusNotifierItem";
constexpr const char* MENU_PATH = "/MenuBar";
constexpr const char* ITEM_INTERFACE = "org.kde.StatusNotifierItem";
constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";
constexpr const char* WATCHER_PATH = "/StatusNotifierWatcher";
constexpr const char* WATCHER_INTERFACE = "org.kde.StatusNotifierWatcher";
constexpr const char* INVALID_ARGS = "org.freedesktop.DBus.Error.InvalidArgs";
// A watcher that has not answered a registration by then has not taken the item.
constexpr int REGISTRATION_TIMEOUT_MS = 5000;

// The item's interfaces (dbus/status-notifier-item.xml), parsed once.
GDBusNodeInfo* node_info() {
  static GDBusNodeInfo* info = [] {
    const std::string xml(reinterpret_cast<const char*>(STATUS_NOTIFIER_ITEM_XML.data()),
                          STATUS_NOTIFIER_ITEM_XML.size());
    return g_dbus_node_info_new_for_xml(xml.c_str(), nullptr);
  }();
  return info;
}

// The address that makes every connection to the session bus fail at once.
constexpr const char* NO_BUS = "disabled:";
// A session bus answers in milliseconds even on a busy machine: one that
// has not answered by then is taken to be hung, and the window waits for it
// no longer.
constexpr auto BUS_ANSWER_BOUND = std::chrono::milliseconds(1000);

// GIO would otherwise start a bus of its own (dbus-launch) for a session
// that has none, and no status area listens there.
bool session_bus_configured() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return std::string_view(address) != NO_BUS;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  return runtime && *runtime && std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec);
}

// The item's own connection to the session bus.
struct ItemBus {
  GDBusConnection* connection = nullptr;  // owned; none when `error` says why
  std::string error;
};

// Closes the connection without waiting for the close.
void drop(ItemBus& bus) {
  if (!bus.connection) return;
  g_dbus_connection_close(bus.connection, nullptr, nullptr, nullptr);
  g_clear_object(&bus.connection);
}

// Blocks for as long as the bus takes to answer, which is for ever on a bus
// that accepts and never replies.
ItemBus connect_item_bus(const std::string& address, GCancellable* cancellable) {
  ItemBus bus;
  g_autoptr(GError) error = nullptr;
  // A connection of the item's own: its unique name is the item's address,
  // and closing it takes the item out of every status area.
  bus.connection =
      g_dbus_connection_new_for_address_sync(address.c_str(),
                                             GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                             nullptr, cancellable, &error);
  if (!bus.connection) {
    bus.error = std::string("no session bus: ") + error->message;
    return bus;
  }
  g_dbus_connection_set_exit_on_close(bus.connection, FALSE);
  return bus;
}

// The unique name of the watcher on the bus now; empty without one, or when
// the bus does not say within the bound.
std::string watcher_owner(GDBusConnection* connection) {
  g_autoptr(GVariant) owner =
      g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "GetNameOwner", g_variant_new("(s)", WATCHER_NAME), G_VARIANT_TYPE("(s)"),
                                  G_DBUS_CALL_FLAGS_NONE, int(BUS_ANSWER_BOUND.count()), nullptr, nullptr);
  if (!owner) return {};
  const char* name = nullptr;
  g_variant_get(owner, "(&s)", &name);
  return name;
}

// One connection attempt, shared by the thread that makes it and the one
// that waits for it; the first may outlive the wait.
struct Attempt {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  bool abandoned = false;
  ItemBus bus;
  GCancellable* cancellable = g_cancellable_new();
  Attempt() = default;
  ~Attempt() { g_object_unref(cancellable); }
  Attempt(const Attempt&) = delete;
  Attempt& operator=(const Attempt&) = delete;
};

// connect_item_bus on a thread of its own, waited for at most
// BUS_ANSWER_BOUND: nothing when the bus has not answered by then. The
// attempt is then cancelled, and a connection that still comes is closed.
std::optional<ItemBus> connect_within_bound(const std::string& address) {
  auto attempt = std::make_shared<Attempt>();
  try {
    std::thread([attempt, address] {
      ItemBus bus = connect_item_bus(address, attempt->cancellable);
      std::lock_guard lock(attempt->mutex);
      if (attempt->abandoned) return drop(bus);
      attempt->bus = std::move(bus);
      attempt->done = true;
      attempt->done_cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return ItemBus{nullptr, std::string("no thread to connect to the session bus: ") + e.what()};
  }
  std::unique_lock lock(attempt->mutex);
  if (attempt->done_cv.wait_for(lock, BUS_ANSWER_BOUND, [&] { return attempt->done; })) {
    return std::move(attempt->bus);
  }
  attempt->abandoned = true;
  g_cancellable_cancel(attempt->cancellable);
  return std::nullopt;
}

// The connection prepare_session_bus made, until the first item takes it.
std::optional<ItemBus>& prepared_bus() {
  static std::optional<ItemBus> bus;
  return bus;
}

}  // namespace

class SniItem {
 public:
  SniItem(GDBusConnection* connection, SniSpec spec, SniHandlers handlers)
      : connection_(connection),
        cancellable_(g_cancellable_new()),
        spec_(std::move(spec)),
        handlers_(std::move(handlers)) {}

  ~SniItem() {
    cancel_registration();
    g_cancellable_cancel(cancellable_);
    if (watch_) g_bus_unwatch_name(watch_);
    if (item_id_) g_dbus_connection_unregister_object(connection_, item_id_);
    if (menu_id_) g_dbus_connection_unregister_object(connection_, menu_id_);
    // The item leaves the status area with the connection's bus name.
    g_dbus_connection_close(connection_, nullptr, nullptr, nullptr);
    g_object_unref(connection_);
    g_object_unref(cancellable_);
  }
  SniItem(const SniItem&) = delete;
  SniItem& operator=(const SniItem&) = delete;

  // `watcher_owner`: the unique name of the watcher on the bus now, if any;
  // the item registers with it at once.
  Status export_objects(const std::string& watcher_owner) {
    g_autoptr(GError) error = nullptr;
    item_id_ = g_dbus_connection_register_object(connection_, ITEM_PATH, node_info()->interfaces[0], &ITEM_VTABLE, this,
                                                 nullptr, &error);
    if (item_id_ && spec_.menu) {
      menu_id_ = g_dbus_connection_register_object(connection_, MENU_PATH, node_info()->interfaces[1], &MENU_VTABLE,
                                                   this, nullptr, &error);
    }
    if (error) return err(error->message);
    if (!watcher_owner.empty()) register_with(watcher_owner);
    // Called at once for the present state, later for every change: a watcher
    // that starts after us, or starts again, hears of the item anew.
    watch_ = g_bus_watch_name_on_connection(connection_, WATCHER_NAME, G_BUS_NAME_WATCHER_FLAGS_NONE, on_appeared,
                                            on_vanished, this, nullptr);
    return {};
  }

  void set_pixmap(const Image& image) {
    width_ = int(image.width);
    height_ = int(image.height);
    // ARGB32 in network byte order: alpha, red, green, blue for each pixel.
    argb_.resize(image.rgba.size());
    for (std::size_t i = 0; i + 3 < image.rgba.size(); i += 4) {
      argb_[i] = image.rgba[i + 3];
      argb_[i + 1] = image.rgba[i];
      argb_[i + 2] = image.rgba[i + 1];
      argb_[i + 3] = image.rgba[i + 2];
    }
    emit("NewIcon", nullptr);
    emit("NewToolTip", nullptr);
  }

  void set_active(bool active) {
    active_ = active;
    emit("NewStatus", g_variant_new("(s)", status()));
    emit("NewTitle", nullptr);
    emit("NewToolTip", nullptr);
  }

  // Whether a status area shows the item: its watcher took the registration,
  // or it is still answering the first one made at start, so that a desktop
  // whose watcher takes the item is never first taken for one without.
  bool shown() const {
    return registration_ == Registration::Accepted || (registration_ == Registration::Asking && first_);
  }

 private:
  static const GDBusInterfaceVTable ITEM_VTABLE;
  static const GDBusInterfaceVTable MENU_VTABLE;

  enum class Registration { None, Asking, Accepted };

  const char* status() const { return active_ ? "Active" : "Passive"; }

  void changed() {
    if (handlers_.watcher_changed) handlers_.watcher_changed();
  }

  // What the status area asks for on the user's behalf (a click, a menu
  // choice) runs with the activation token it handed over just before, if
  // any. A token belongs to that one request: used there when the request
  // brings a window forward, dropped otherwise.
  template <class Request>
  void on_user_request(const Request& request) {
    const std::string token = std::exchange(activation_token_, std::string());
    const bool lend = handlers_.activation_token && !token.empty();
    if (lend) handlers_.activation_token(token);
    request();
    if (lend) handlers_.activation_token({});
  }

  void emit(const char* signal, GVariant* parameters) {
    g_dbus_connection_emit_signal(connection_, nullptr, ITEM_PATH, ITEM_INTERFACE, signal, parameters, nullptr);
  }

  GVariant* pixmaps() const {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
    if (!argb_.empty()) {
      g_variant_builder_add(&b, "(ii@ay)", width_, height_,
                            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb_.data(), argb_.size(), 1));
    }
    return g_variant_builder_end(&b);
  }

  GVariant* no_pixmaps() const { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

  GVariant* item_property(const char* name) const {
    const std::string_view n = name;
    if (n == "Category") return g_variant_new_string("ApplicationStatus");
    if (n == "Id") return g_variant_new_string(spec_.id.c_str());
    if (n == "Title") return g_variant_new_string(spec_.title.c_str());
    if (n == "Status") return g_variant_new_string(status());
    if (n == "WindowId") return g_variant_new_int32(0);
    if (n == "IconPixmap") return pixmaps();
    if (n == "OverlayIconPixmap" || n == "AttentionIconPixmap") return no_pixmaps();
    if (n == "IconThemePath" || n == "IconName" || n == "OverlayIconName" || n == "AttentionIconName" ||
        n == "AttentionMovieName") {
      return g_variant_new_string("");
    }
    if (n == "ToolTip") {
      return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), spec_.tooltip.c_str(), "");
    }
    if (n == "ItemIsMenu") return g_variant_new_boolean(spec_.item_is_menu);
    if (n == "Menu") return g_variant_new_object_path(spec_.menu ? MENU_PATH : "/");
    return nullptr;
  }

  // --- the menu: the root (0) holds the items, numbered from 1 in order -------

  bool known(gint32 id) const { return spec_.menu && id >= 0 && std::size_t(id) <= spec_.menu->items.size(); }

  // The item's properties; only those named in `names` unless it is empty.
  GVariant* menu_properties(gint32 id, const std::vector<std::string>& names) const {
    auto wanted = [&](std::string_view p) {
      if (names.empty()) return true;
      for (const auto& n : names) {
        if (n == p) return true;
      }
      return false;
    };
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    if (id == 0) {
      if (wanted("children-display"))
        g_variant_builder_add(&b, "{sv}", "children-display", g_variant_new_string("submenu"));
      return g_variant_builder_end(&b);
    }
    const MenuItem& item = spec_.menu->items[std::size_t(id) - 1];
    // An underscore marks a mnemonic in a menu label: doubled, it is shown as it is.
    std::string label;
    for (char c : item.text) {
      label += c;
      if (c == '_') label += '_';
    }
    if (wanted("type")) g_variant_builder_add(&b, "{sv}", "type", g_variant_new_string("standard"));
    if (wanted("label")) g_variant_builder_add(&b, "{sv}", "label", g_variant_new_string(label.c_str()));
    if (wanted("enabled")) g_variant_builder_add(&b, "{sv}", "enabled", g_variant_new_boolean(item.enabled));
    if (wanted("visible")) g_variant_builder_add(&b, "{sv}", "visible", g_variant_new_boolean(TRUE));
    return g_variant_builder_end(&b);
  }

  GVariant* layout(gint32 id, gint32 depth, const std::vector<std::string>& names) const {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (id == 0 && depth != 0) {
      for (std::size_t i = 0; i < spec_.menu->items.size(); ++i) {
        g_variant_builder_add(&children, "v", layout(gint32(i + 1), depth - 1, names));
      }
    }
    return g_variant_new("(i@a{sv}av)", id, menu_properties(id, names), &children);
  }

  // A "clicked" event chooses the item; the others (opened, closed, hovered) change nothing.
  void menu_event(gint32 id, const char* event) {
    if (id <= 0 || !known(id) || std::string_view(event) != "clicked") return;
    const MenuItem& item = spec_.menu->items[std::size_t(id) - 1];
    on_user_request([&] {
      if (item.enabled && handlers_.menu_item) handlers_.menu_item(item.id);
    });
  }

  GVariant* menu_property(const char* name) const {
    const std::string_view n = name;
    if (n == "Version") return g_variant_new_uint32(3);
    if (n == "TextDirection") return g_variant_new_string("ltr");
    if (n == "Status") return g_variant_new_string("normal");
    if (n == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    return nullptr;
  }

  static std::vector<std::string> strings(GVariant* array) {
    std::vector<std::string> out;
    GVariantIter it;
    g_variant_iter_init(&it, array);
    const char* s = nullptr;
    while (g_variant_iter_next(&it, "&s", &s)) out.emplace_back(s);
    return out;
  }

  static std::vector<gint32> ints(GVariant* array) {
    std::vector<gint32> out;
    GVariantIter it;
    g_variant_iter_init(&it, array);
    gint32 i = 0;
    while (g_variant_iter_next(&it, "i", &i)) out.push_back(i);
    return out;
  }

  static void unknown_id(GDBusMethodInvocation* invocation, gint32 id) {
    g_dbus_method_invocation_return_dbus_error(invocation, INVALID_ARGS, fmt::format("no menu item {}", id).c_str());
  }

  void group_properties_call(GVariant* parameters, GDBusMethodInvocation* invocation) {
    g_autoptr(GVariant) ids = nullptr;
    g_autoptr(GVariant) names = nullptr;
    g_variant_get(parameters, "(@ai@as)", &ids, &names);
    auto wanted_ids = ints(ids);
    const auto wanted = strings(names);
    if (wanted_ids.empty()) {
      for (std::size_t i = 0; i <= spec_.menu->items.size(); ++i) wanted_ids.push_back(gint32(i));
    }
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
    for (gint32 id : wanted_ids) {
      if (known(id)) g_variant_builder_add(&b, "(i@a{sv})", id, menu_properties(id, wanted));
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&b)));
  }

  void property_call(GVariant* parameters, GDBusMethodInvocation* invocation) {
    gint32 id = 0;
    const char* name = nullptr;
    g_variant_get(parameters, "(i&s)", &id, &name);
    if (!known(id)) return unknown_id(invocation, id);
    g_autoptr(GVariant) props = g_variant_ref_sink(menu_properties(id, {name}));
    g_autoptr(GVariant) value = g_variant_lookup_value(props, name, nullptr);
    if (!value) {
      return g_dbus_method_invocation_return_dbus_error(invocation, INVALID_ARGS,
                                                        fmt::format("no property {}", name).c_str());
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@v)", g_variant_new_variant(value)));
  }

  void event_group_call(GVariant* parameters, GDBusMethodInvocation* invocation) {
    GVariantIter* events = nullptr;
    g_variant_get(parameters, "(a(isvu))", &events);
    std::vector<std::pair<gint32, std::string>> chosen;
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    gint32 id = 0;
    const char* event = nullptr;
    while (g_variant_iter_loop(events, "(i&svu)", &id, &event, nullptr, nullptr)) {
      if (known(id)) {
        chosen.emplace_back(id, event);
      } else {
        g_variant_builder_add(&errors, "i", id);
      }
    }
    g_variant_iter_free(events);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai)", g_variant_builder_end(&errors)));
    for (const auto& [item, what] : chosen) menu_event(item, what.c_str());
  }

  void menu_call(const std::string_view method, GVariant* parameters, GDBusMethodInvocation* invocation) {
    if (method == "GetLayout") {
      gint32 parent = 0;
      gint32 depth = 0;
      g_autoptr(GVariant) names = nullptr;
      g_variant_get(parameters, "(ii@as)", &parent, &depth, &names);
      const auto wanted = strings(names);
      if (!known(parent)) return unknown_id(invocation, parent);
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(u@(ia{sv}av))", REVISION, layout(parent, depth, wanted)));
    } else if (method == "GetGroupProperties") {
      group_properties_call(parameters, invocation);
    } else if (method == "GetProperty") {
      property_call(parameters, invocation);
    } else if (method == "Event") {
      gint32 id = 0;
      const char* event = nullptr;
      g_variant_get(parameters, "(i&svu)", &id, &event, nullptr, nullptr);
      if (!known(id)) return unknown_id(invocation, id);
      const std::string what = event;
      // Answered first: a choice may end the application.
      g_dbus_method_invocation_return_value(invocation, nullptr);
      menu_event(id, what.c_str());
    } else if (method == "EventGroup") {
      event_group_call(parameters, invocation);
    } else if (method == "AboutToShow") {
      gint32 id = 0;
      g_variant_get(parameters, "(i)", &id);
      if (!known(id)) return unknown_id(invocation, id);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    } else if (method == "AboutToShowGroup") {
      g_autoptr(GVariant) ids = nullptr;
      g_variant_get(parameters, "(@ai)", &ids);
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      for (gint32 id : ints(ids)) {
        if (!known(id)) g_variant_builder_add(&errors, "i", id);
      }
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                    g_variant_builder_end(&errors)));
    } else {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                                 fmt::format("no method {}", method).c_str());
    }
  }

  void item_call(const std::string_view method, GVariant* parameters, GDBusMethodInvocation* invocation) {
    // Answered first: what a click starts may take a while, or end the application.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (method == "ProvideXdgActivationToken") {
      const char* token = nullptr;
      g_variant_get(parameters, "(&s)", &token);
      activation_token_ = token;
      return;
    }
    on_user_request([&] {
      if (method == "Activate") {
        if (handlers_.activate) handlers_.activate();
      } else if (method == "SecondaryActivate") {
        if (handlers_.secondary_activate) handlers_.secondary_activate();
      } else if (method == "ContextMenu") {
        if (handlers_.context_menu) handlers_.context_menu();
      }
      // Scroll: the icon has nothing to scroll.
    });
  }

  void cancel_registration() {
    if (!registering_) return;
    g_cancellable_cancel(registering_);
    g_object_unref(registering_);
    registering_ = nullptr;
  }

  // Registers with the watcher that owns its name as `owner`. Only its answer
  // makes the item shown: a watcher may refuse it, or never answer.
  void register_with(const std::string& owner) {
    cancel_registration();
    owner_ = owner;
    registration_ = Registration::Asking;
    registering_ = g_cancellable_new();
    const char* name = g_dbus_connection_get_unique_name(connection_);
    g_dbus_connection_call(connection_, owner.c_str(), WATCHER_PATH, WATCHER_INTERFACE, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", name ? name : ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
                           REGISTRATION_TIMEOUT_MS, registering_, on_registered, this);
  }

  static void on_registered(GObject* source, GAsyncResult* result, gpointer data) {
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    (void)reply;  // an empty answer: only whether it is an error counts
    // Cancelled: the watcher went, or the item is being destroyed, so `data`
    // may be gone; a cancelled call reports nothing else.
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
    auto& self = *static_cast<SniItem*>(data);
    g_clear_object(&self.registering_);
    self.first_ = false;
    if (error) {
      logging::warn(TARGET, "the status area did not take the icon: {}", error->message);
      self.registration_ = Registration::None;
    } else {
      self.registration_ = Registration::Accepted;
    }
    self.changed();
  }

  static void on_appeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
    auto& self = *static_cast<SniItem*>(data);
    // The watcher the item registered with at start is reported here once more.
    if (self.owner_ == owner) return;
    self.first_ = false;
    self.register_with(owner);
    self.changed();
  }

  static void on_vanished(GDBusConnection*, const gchar*, gpointer data) {
    auto& self = *static_cast<SniItem*>(data);
    self.cancel_registration();
    self.owner_.clear();
    self.first_ = false;
    self.registration_ = Registration::None;
    self.changed();
  }

  static void on_item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    static_cast<SniItem*>(data)->item_call(method, parameters, invocation);
  }

  static GVariant* on_item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                    GError** error, gpointer data) {
    GVariant* value = static_cast<SniItem*>(data)->item_property(name);
    if (!value) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return value;
  }

  static void on_menu_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    static_cast<SniItem*>(data)->menu_call(method, parameters, invocation);
  }

  static GVariant* on_menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                    GError** error, gpointer data) {
    GVariant* value = static_cast<SniItem*>(data)->menu_property(name);
    if (!value) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return value;
  }

  // The menu never changes, so its layout keeps its first revision.
  static constexpr guint32 REVISION = 1;

  GDBusConnection* connection_;  // owned: the item's own bus name
  GCancellable* cancellable_;    // owned
  SniSpec spec_;
  SniHandlers handlers_;
  guint item_id_ = 0;
  guint menu_id_ = 0;
  guint watch_ = 0;
  GCancellable* registering_ = nullptr;  // owned; the registration awaiting its answer
  std::string owner_;                    // the watcher registered with (its unique name)
  Registration registration_ = Registration::None;
  bool first_ = true;             // the registration made at start is the only one so far
  std::string activation_token_;  // handed over for the next request the status area makes
  bool active_ = true;
  std::vector<std::uint8_t> argb_;
  int width_ = 0;
  int height_ = 0;
};

const GDBusInterfaceVTable SniItem::ITEM_VTABLE = {on_item_call, on_item_property, nullptr, {}};
const GDBusInterfaceVTable SniItem::MENU_VTABLE = {on_menu_call, on_menu_property, nullptr, {}};

void destroy_sni_item(SniItem* item) {
  delete item;
}

void prepare_session_bus() {
  if (auto& earlier = prepared_bus()) drop(*earlier);
  prepared_bus().reset();
  if (!session_bus_configured()) return;
  g_autofree gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!address) return;
  if (auto bus = connect_within_bound(address)) {
    prepared_bus() = std::move(bus);
    return;
  }
  // GIO keeps one connection to the session bus for the whole process, and
  // GTK and WebKit make it on the main thread and wait for it without a
  // bound: from now on every connection fails at once instead. The programs
  // the launcher starts still get the user's bus.
  set_env_for_launcher_only("DBUS_SESSION_BUS_ADDRESS", NO_BUS);
  logging::warn(
      TARGET,
      "the session bus did not answer within {} ms: Quillet runs without it (no status-bar icon on the bus, no "
      "notifications)",
      BUS_ANSWER_BOUND.count());
}

Result<SniItemPtr> create_sni_item(SniSpec spec, SniHandlers handlers) {
  if (!session_bus_configured()) return SniItemPtr{};
  std::optional<ItemBus> bus = std::exchange(prepared_bus(), std::nullopt);
  if (!bus) {
    g_autoptr(GError) error = nullptr;
    g_autofree gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!address) return err(std::string("no session bus: ") + error->message);
    bus = connect_within_bound(address);
    if (!bus) return err(fmt::format("the session bus did not answer within {} ms", BUS_ANSWER_BOUND.count()));
  }
  if (!bus->connection) return err(bus->error);
  // The watcher on the bus now, so that the item registers before the first
  // main-loop turn; the item's watch then follows every change.
  const std::string watcher = watcher_owner(bus->connection);
  SniItemPtr item(new SniItem(std::exchange(bus->connection, nullptr), std::move(spec), std::move(handlers)));
  if (auto s = item->export_objects(watcher); !s) return s.error();
  return item;
}

void sni_set_icon(SniItem& item, const Image& image) {
  item.set_pixmap(image);
}

void sni_set_active(SniItem& item, bool active) {
  item.set_active(active);
}

bool sni_shown(const SniItem& item) {
  return item.shown();
}

}  // namespace quillet_lib::shell::gtk
