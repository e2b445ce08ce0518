// A GIO proxy resolver that sends every loopback address (127.0.0.0/8, ::1,
// 127.0.0.0/8 mapped into IPv6, "localhost" and the names under it) directly
// and hands every other address to the resolver GIO
// would otherwise have chosen (the desktop's settings, the environment, PAC),
// with that resolver's own ignore list.
//
// The web view resolves proxies in WebKit's network process, which the
// launcher cannot call into; the only way in is GIO's module path. The
// launcher names this module's folder in GIO_EXTRA_MODULES before WebKit
// starts, so its network process, and the launcher itself, take this
// resolver as the default. The local server on 127.0.0.1 is then never
// asked for through a proxy, which could not reach the user's loopback.
//
// Plain C without the sanitizers of the test builds: it is loaded into
// WebKit's own processes.
#include <gio/gio.h>
#include <string.h>

#define QUILLET_TYPE_LOOPBACK_DIRECT (quillet_loopback_direct_get_type())
G_DECLARE_FINAL_TYPE(QuilletLoopbackDirect, quillet_loopback_direct, QUILLET, LOOPBACK_DIRECT, GObject)

struct _QuilletLoopbackDirect {
  GObject parent;
  GProxyResolver* inner;  // the resolver GIO would use without this one; none: direct
};

static void quillet_loopback_direct_iface_init(GProxyResolverInterface* iface);

G_DEFINE_DYNAMIC_TYPE_EXTENDED(QuilletLoopbackDirect, quillet_loopback_direct, G_TYPE_OBJECT, G_TYPE_FLAG_FINAL,
                               G_IMPLEMENT_INTERFACE_DYNAMIC(G_TYPE_PROXY_RESOLVER, quillet_loopback_direct_iface_init))

// Above every resolver that GLib and glib-networking bring (the desktop's at
// 80 at most), so GIO picks this one.
#define LOOPBACK_DIRECT_PRIORITY 1000

// "localhost" and every name under it ("app.localhost"), either with a final
// dot: all of them name this machine.
static gboolean is_localhost_name(const gchar* host) {
  static const gchar LOCALHOST[] = "localhost";
  const gsize n = sizeof LOCALHOST - 1;
  gsize len = strlen(host);
  if (len > 0 && host[len - 1] == '.') len--;
  if (len < n || g_ascii_strncasecmp(host + len - n, LOCALHOST, n) != 0) return FALSE;
  return len == n || host[len - n - 1] == '.';
}

// 127.0.0.0/8, ::1, and 127.0.0.0/8 mapped into IPv6 ("::ffff:127.0.0.1"),
// which reaches the same IPv4 loopback.
static gboolean is_loopback_address(GInetAddress* address) {
  if (g_inet_address_get_is_loopback(address)) return TRUE;
  if (g_inet_address_get_family(address) != G_SOCKET_FAMILY_IPV6) return FALSE;
  static const guint8 MAPPED[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  const guint8* bytes = g_inet_address_to_bytes(address);
  return memcmp(bytes, MAPPED, sizeof MAPPED) == 0 && bytes[12] == 127;
}

static gboolean is_loopback_uri(const gchar* uri) {
  g_autoptr(GUri) parsed = g_uri_parse(uri, G_URI_FLAGS_NON_DNS, NULL);
  if (parsed == NULL) return FALSE;
  const gchar* host = g_uri_get_host(parsed);
  if (host == NULL) return FALSE;
  if (is_localhost_name(host)) return TRUE;
  g_autoptr(GInetAddress) address = g_inet_address_new_from_string(host);
  return address != NULL && is_loopback_address(address);
}

static gchar** direct(void) {
  gchar** out = g_new0(gchar*, 2);
  out[0] = g_strdup("direct://");
  return out;
}

// The resolver GIO would choose without this module: the supported one of
// the highest priority.
static GProxyResolver* choose_inner(void) {
  GIOExtensionPoint* point = g_io_extension_point_lookup(G_PROXY_RESOLVER_EXTENSION_POINT_NAME);
  if (point == NULL) return NULL;
  for (GList* l = g_io_extension_point_get_extensions(point); l != NULL; l = l->next) {
    GIOExtension* extension = l->data;
    const GType type = g_io_extension_get_type(extension);
    if (type == QUILLET_TYPE_LOOPBACK_DIRECT) continue;
    // The class is held only while the object is made.
    GTypeClass* klass = g_io_extension_ref_class(extension);
    g_autoptr(GObject) object =
        g_type_is_a(type, G_TYPE_INITABLE) ? g_initable_new(type, NULL, NULL, NULL) : g_object_new(type, NULL);
    g_type_class_unref(klass);
    if (object != NULL && G_IS_PROXY_RESOLVER(object) && g_proxy_resolver_is_supported(G_PROXY_RESOLVER(object))) {
      return G_PROXY_RESOLVER(g_steal_pointer(&object));
    }
  }
  return NULL;
}

static gboolean quillet_loopback_direct_is_supported(GProxyResolver* resolver) {
  (void)resolver;
  return TRUE;
}

static gchar** quillet_loopback_direct_lookup(GProxyResolver* resolver, const gchar* uri, GCancellable* cancellable,
                                              GError** error) {
  QuilletLoopbackDirect* self = QUILLET_LOOPBACK_DIRECT(resolver);
  if (self->inner == NULL || is_loopback_uri(uri)) return direct();
  return g_proxy_resolver_lookup(self->inner, uri, cancellable, error);
}

static void inner_lookup_done(GObject* source, GAsyncResult* result, gpointer data) {
  g_autoptr(GTask) task = data;
  GError* error = NULL;
  gchar** proxies = g_proxy_resolver_lookup_finish(G_PROXY_RESOLVER(source), result, &error);
  if (proxies != NULL) {
    g_task_return_pointer(task, proxies, (GDestroyNotify)g_strfreev);
  } else {
    g_task_return_error(task, error);
  }
}

static void quillet_loopback_direct_lookup_async(GProxyResolver* resolver, const gchar* uri, GCancellable* cancellable,
                                                 GAsyncReadyCallback callback, gpointer data) {
  QuilletLoopbackDirect* self = QUILLET_LOOPBACK_DIRECT(resolver);
  g_autoptr(GTask) task = g_task_new(resolver, cancellable, callback, data);
  if (self->inner == NULL || is_loopback_uri(uri)) {
    g_task_return_pointer(task, direct(), (GDestroyNotify)g_strfreev);
    return;
  }
  // The inner lookup's callback owns the task from here.
  g_proxy_resolver_lookup_async(self->inner, uri, cancellable, inner_lookup_done, g_steal_pointer(&task));
}

static gchar** quillet_loopback_direct_lookup_finish(GProxyResolver* resolver, GAsyncResult* result, GError** error) {
  g_return_val_if_fail(g_task_is_valid(result, resolver), NULL);
  return g_task_propagate_pointer(G_TASK(result), error);
}

static void quillet_loopback_direct_init(QuilletLoopbackDirect* self) {
  self->inner = choose_inner();
}

static void quillet_loopback_direct_finalize(GObject* object) {
  QuilletLoopbackDirect* self = QUILLET_LOOPBACK_DIRECT(object);
  g_clear_object(&self->inner);
  G_OBJECT_CLASS(quillet_loopback_direct_parent_class)->finalize(object);
}

static void quillet_loopback_direct_class_init(QuilletLoopbackDirectClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = quillet_loopback_direct_finalize;
}

static void quillet_loopback_direct_class_finalize(QuilletLoopbackDirectClass* klass) {
  (void)klass;
}

static void quillet_loopback_direct_iface_init(GProxyResolverInterface* iface) {
  iface->is_supported = quillet_loopback_direct_is_supported;
  iface->lookup = quillet_loopback_direct_lookup;
  iface->lookup_async = quillet_loopback_direct_lookup_async;
  iface->lookup_finish = quillet_loopback_direct_lookup_finish;
}

G_MODULE_EXPORT void g_io_module_load(GIOModule* module) {
  // Types of a module stay registered for the process's life.
  g_type_module_use(G_TYPE_MODULE(module));
  quillet_loopback_direct_register_type(G_TYPE_MODULE(module));
  g_io_extension_point_implement(G_PROXY_RESOLVER_EXTENSION_POINT_NAME, QUILLET_TYPE_LOOPBACK_DIRECT,
                                 "quillet-loopback-direct", LOOPBACK_DIRECT_PRIORITY);
}

G_MODULE_EXPORT void g_io_module_unload(GIOModule* module) {
  (void)module;
}

G_MODULE_EXPORT gchar** g_io_module_query(void) {
  gchar** points = g_new0(gchar*, 2);
  points[0] = g_strdup(G_PROXY_RESOLVER_EXTENSION_POINT_NAME);
  return points;
}
