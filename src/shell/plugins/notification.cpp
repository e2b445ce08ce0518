/*
 * Posts one desktop notification through the freedesktop Notifications service on the session bus:
 * it connects, asks whether the service reads body markup, escapes the body if so, and calls
 * Notify. All steps share one deadline of DELIVERY_WAIT and one cancellable that a stop of the
 * calling thread cancels. The result is true only when Notify answered.
 */
#include "shell/plugins/notification.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <stop_token>
#include <string_view>

#include "support/stop.hpp"

namespace quillet_lib::shell::notification {
namespace {

constexpr const char* SERVICE = "org.freedesktop.Notifications";
constexpr const char* PATH = "/org/freedesktop/Notifications";
constexpr const char* INTERFACE = "org.freedesktop.Notifications";

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline) {
  // Rounds up and never goes below 1, so a passed deadline still gives GDBus a short positive
  // timeout rather than zero or a negative value; 0.2 ms left gives 1.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(1, left));
}

// Whether the service reads markup in bodies. A service that does not answer
// is taken to read none.
bool reads_body_markup(GDBusConnection* bus, Clock::time_point deadline, GCancellable* cancel) {
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) reply =
      g_dbus_connection_call_sync(bus, SERVICE, PATH, INTERFACE, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
                                  G_DBUS_CALL_FLAGS_NONE, remaining_ms(deadline), cancel, &error);
  // No reply counts as no markup, so the body is then sent unchanged.
  if (!reply) return false;
  g_autoptr(GVariantIter) caps = nullptr;
  g_variant_get(reply, "(as)", &caps);
  bool markup = false;
  const gchar* cap = nullptr;
  while (g_variant_iter_loop(caps, "&s", &cap)) markup = markup || std::string_view(cap) == "body-markup";
  return markup;
}

}  // namespace

std::string escape_body_markup(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (const char c : body) {
    switch (c) {
      // Only these three characters are escaped: "R&D" becomes "R&amp;D".
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

bool post(const Notification& n) {
  const auto deadline = Clock::now() + DELIVERY_WAIT;
  // A stop gives up the wait for the service at once, so that no exit waits
  // for a notification.
  g_autoptr(GCancellable) cancel = g_cancellable_new();
  const std::stop_callback give_up(thread_stop_token(), [&cancel] { g_cancellable_cancel(cancel); });
  // A stop callback made after a stop was requested runs at once, so a thread already stopping
  // gives up here before connecting.
  if (g_cancellable_is_cancelled(cancel)) return false;
  g_autoptr(GError) bus_error = nullptr;
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, cancel, &bus_error);
  if (!bus) return false;

  // A file name such as "R&D <b>plan</b>.txt" is text, not markup.
  const std::string body = reads_body_markup(bus, deadline, cancel) ? escape_body_markup(n.body) : n.body;
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(DESKTOP_ENTRY));
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  // Replaces-id 0 asks for a new notification, the empty string is the icon, there are no actions,
  // and -1 leaves expiry to the service; the returned id is not kept.
  GVariant* params =
      g_variant_new("(susssasa{sv}i)", APP_NAME, 0u, "", n.title.c_str(), body.c_str(), &actions, &hints, -1);
  g_autoptr(GError) notify_error = nullptr;
  g_autoptr(GVariant) reply =
      g_dbus_connection_call_sync(bus, SERVICE, PATH, INTERFACE, "Notify", params, G_VARIANT_TYPE("(u)"),
                                  G_DBUS_CALL_FLAGS_NONE, remaining_ms(deadline), cancel, &notify_error);
  return reply != nullptr;
}

}  // namespace quillet_lib::shell::notification
