#include "shell/plugins/notification.hpp"

#include <gio/gio.h>

#include <memory>

namespace quillet_lib::shell::notification {
namespace {

struct GObjectDeleter {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct VariantDeleter {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
struct ErrorDeleter {
  void operator()(GError* e) const { g_error_free(e); }
};

}  // namespace

bool post(const Notification& n) {
  GError* raw_error = nullptr;
  std::unique_ptr<GDBusConnection, GObjectDeleter> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error));
  std::unique_ptr<GError, ErrorDeleter> error(raw_error);
  if (!bus) return false;

  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(DESKTOP_ENTRY));
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariant* params =
      g_variant_new("(susssasa{sv}i)", APP_NAME, 0u, "", n.title.c_str(), n.body.c_str(), &actions, &hints, -1);
  raw_error = nullptr;
  std::unique_ptr<GVariant, VariantDeleter> reply(g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
      "Notify", params, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, static_cast<int>(DELIVERY_WAIT.count()), nullptr,
      &raw_error));
  error.reset(raw_error);
  return reply != nullptr;
}

}  // namespace quillet_lib::shell::notification
