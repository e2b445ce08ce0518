// A desktop launcher's part for the tests, on Wayland: a window that clicks
// into itself with a virtual pointer (the compositor has no input devices)
// and, on that click, asks GDK for an activation token as a launcher does
// for a program it starts. Prints the token on a line of its own, then
// stays open, keeping the focus, until it is ended.
#include <gdk/gdkwayland.h>
#include <gtk/gtk.h>
#include <linux/input-event-codes.h>
#include <stdio.h>
#include <string.h>

#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"

static struct zwlr_virtual_pointer_manager_v1* MANAGER;
static struct zwlr_virtual_pointer_v1* POINTER;
static gboolean PRESSED;

static void on_global(void* data, struct wl_registry* registry, uint32_t name, const char* interface,
                      uint32_t version) {
  (void)data;
  (void)version;
  if (strcmp(interface, zwlr_virtual_pointer_manager_v1_interface.name) == 0) {
    MANAGER = wl_registry_bind(registry, name, &zwlr_virtual_pointer_manager_v1_interface, 1);
  }
}

static void on_global_remove(void* data, struct wl_registry* registry, uint32_t name) {
  (void)data;
  (void)registry;
  (void)name;
}

static const struct wl_registry_listener REGISTRY_LISTENER = {on_global, on_global_remove};

static gboolean on_press(GtkWidget* widget, GdkEventButton* event, gpointer data) {
  (void)event;
  (void)data;
  if (PRESSED) return TRUE;
  PRESSED = TRUE;
  GdkAppLaunchContext* context = gdk_display_get_app_launch_context(gtk_widget_get_display(widget));
  GAppInfo* program = g_app_info_create_from_commandline("true", "Quillet", G_APP_INFO_CREATE_NONE, NULL);
  char* token =
      program ? g_app_launch_context_get_startup_notify_id(G_APP_LAUNCH_CONTEXT(context), program, NULL) : NULL;
  printf("%s\n", token ? token : "");
  fflush(stdout);
  g_free(token);
  if (program) g_object_unref(program);
  g_object_unref(context);
  return TRUE;
}

// Clicks the middle of the screen, where this window is, until a press arrives.
static gboolean click(gpointer data) {
  GtkWidget* window = data;
  if (PRESSED) return G_SOURCE_REMOVE;
  if (!gtk_widget_get_mapped(window)) return G_SOURCE_CONTINUE;
  struct wl_display* display = gdk_wayland_display_get_wl_display(gtk_widget_get_display(window));
  if (!POINTER) POINTER = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(MANAGER, NULL);
  const uint32_t time = (uint32_t)(g_get_monotonic_time() / 1000);
  zwlr_virtual_pointer_v1_motion_absolute(POINTER, time, 500, 500, 1000, 1000);
  zwlr_virtual_pointer_v1_frame(POINTER);
  zwlr_virtual_pointer_v1_button(POINTER, time + 1, BTN_LEFT, WL_POINTER_BUTTON_STATE_PRESSED);
  zwlr_virtual_pointer_v1_frame(POINTER);
  zwlr_virtual_pointer_v1_button(POINTER, time + 2, BTN_LEFT, WL_POINTER_BUTTON_STATE_RELEASED);
  zwlr_virtual_pointer_v1_frame(POINTER);
  wl_display_flush(display);
  return G_SOURCE_CONTINUE;
}

int main(int argc, char** argv) {
  g_set_prgname("token-client");
  gtk_init(&argc, &argv);
  GdkDisplay* gdk_display = gdk_display_get_default();
  if (!GDK_IS_WAYLAND_DISPLAY(gdk_display)) {
    fprintf(stderr, "token_client: not on Wayland\n");
    return 2;
  }
  struct wl_display* display = gdk_wayland_display_get_wl_display(gdk_display);
  struct wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &REGISTRY_LISTENER, NULL);
  wl_display_roundtrip(display);
  if (!MANAGER) {
    fprintf(stderr, "token_client: the compositor offers no virtual pointer\n");
    return 2;
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "token client");
  gtk_widget_add_events(window, GDK_BUTTON_PRESS_MASK);
  g_signal_connect(window, "button-press-event", G_CALLBACK(on_press), NULL);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_widget_show(window);
  g_timeout_add(200, click, window);
  gtk_main();
  return 0;
}
