// A stand-in for the desktop's notification service on a private session bus:
// prints each Notify call as one tab-separated line and answers with an id.
// It announces the capability "body" and, with the argument "--markup", also
// "body-markup". With the argument "--silent" it never answers a Notify call.
#include <gio/gio.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Set in main from the arguments before the loop runs; on_call only reads them.
bool SILENT = false;
bool MARKUP = false;

// Registered as the object's interface in on_bus; Notify's eight input types must match the format
// string unpacked in on_call.
constexpr const char* INTROSPECTION = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities">
      <arg type="as" direction="out"/>
    </method>
  </interface>
</node>)";

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
             GDBusMethodInvocation* invocation, gpointer) {
  // The capability list is built fresh for each call: "body" always, and "body-markup" only under
  // --markup.
  if (std::strcmp(method, "GetCapabilities") == 0) {
    GVariantBuilder caps;
    g_variant_builder_init(&caps, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&caps, "s", "body");
    if (MARKUP) g_variant_builder_add(&caps, "s", "body-markup");
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &caps));
    return;
  }
  if (std::strcmp(method, "Notify") != 0) return;
  const gchar *app, *icon, *summary, *body;
  guint32 replaces;
  GVariantIter* actions;
  GVariant* hints;
  gint32 expire;
  // The & forms borrow strings from params without copying; actions and hints come out as owned
  // references, released after printing.
  g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints, &expire);
  const gchar* entry = "";
  // A missing desktop-entry hint leaves entry empty, so its column prints blank rather than
  // vanishing.
  g_variant_lookup(hints, "desktop-entry", "&s", &entry);
  // Only the number of action strings is printed, so two action strings print 2, and the
  // desktop-entry hint goes after the body.
  std::printf("notify\t%s\t%u\t%s\t%s\t%s\t%s\t%zu\t%d\n", app, replaces, icon, summary, body, entry,
              g_variant_iter_n_children(actions), expire);
  std::fflush(stdout);
  g_variant_iter_free(actions);
  g_variant_unref(hints);
  // Under --silent the invocation is left unanswered, so the caller gets no reply.
  if (!SILENT) g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 7u));
}

void on_bus(GDBusConnection* conn, const gchar*, gpointer) {
  static const GDBusInterfaceVTable VTABLE = {on_call, nullptr, nullptr, {nullptr}};
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(INTROSPECTION, nullptr);
  g_dbus_connection_register_object(conn, "/org/freedesktop/Notifications", info->interfaces[0], &VTABLE, nullptr,
                                    nullptr, nullptr);
}

void on_name(GDBusConnection*, const gchar*, gpointer) {
  // GDBus runs on_bus before this handler, so "ready" appears only after the object is registered
  // and the name is owned.
  std::puts("ready");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    SILENT = SILENT || std::string(argv[i]) == "--silent";
    MARKUP = MARKUP || std::string(argv[i]) == "--markup";
  }
  g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE, on_bus, on_name,
                 nullptr, nullptr, nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
}
