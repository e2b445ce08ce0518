// Status-bar icons on GtkStatusIcon. It is deprecated in GTK 3, but it is the
// one status-area API that tells left clicks from right clicks and presses
// from releases, so its deprecation warnings are silenced here, and only here.
#include <climits>
#include <optional>

#include <fmt/format.h>

#include "shell/gtk/gtk_internal.hpp"

namespace quillet_lib::shell::gtk {
namespace {

constexpr const char* ITEM_ID_KEY = "quillet-menu-item-id";

template <class T>
struct Unref {
  void operator()(T* object) const { g_object_unref(object); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, Unref<T>>;

Result<GObjectPtr<GdkPixbuf>> to_pixbuf(const Image& image) {
  if (auto s = check_image(image); !s) return s.error();
  if (image.width > INT_MAX / 4 || image.height > INT_MAX) return err("the image is too large");
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(image.width), int(image.height),
                                                int(image.width) * 4);
  g_bytes_unref(bytes);
  if (!pixbuf) return err("the image cannot be drawn");
  return GObjectPtr<GdkPixbuf>(pixbuf);
}

std::optional<MouseButton> to_button(guint button) {
  switch (button) {
    case GDK_BUTTON_PRIMARY:
      return MouseButton::Left;
    case GDK_BUTTON_MIDDLE:
      return MouseButton::Middle;
    case GDK_BUTTON_SECONDARY:
      return MouseButton::Right;
    default:
      return std::nullopt;  // extra buttons (back, forward) are not reported
  }
}

void deliver(StatusIcon& s, TrayIconEvent event) {
  event.id = s.id;
  s.shell->on_tray_icon_event(event);
}

void open_menu(StatusIcon& s, guint button, guint32 time) {
  if (!s.menu || s.shell->shutting_down()) return;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  // Beside the icon when a panel shows it, else at the pointer.
  GtkMenuPositionFunc position = gtk_status_icon_is_embedded(s.icon) ? gtk_status_icon_position_menu : nullptr;
  gtk_menu_popup(s.menu, nullptr, nullptr, position, s.icon, button, time);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

gboolean on_button_press(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
  auto& s = *static_cast<StatusIcon*>(data);
  const auto button = to_button(event->button);
  if (!button) return FALSE;
  TrayIconEvent e;
  e.button = *button;
  if (event->type == GDK_2BUTTON_PRESS) {
    e.kind = TrayIconEventKind::DoubleClick;
    deliver(s, e);
    return FALSE;
  }
  if (event->type != GDK_BUTTON_PRESS) return FALSE;
  e.kind = TrayIconEventKind::Click;
  e.button_state = MouseButtonState::Pressed;
  deliver(s, e);
  // The menu opens on the press; handling it here keeps GTK from sending
  // "activate" or "popup-menu" for the same press.
  if (s.menu && (*button == MouseButton::Right || (*button == MouseButton::Left && s.menu_on_left_click))) {
    open_menu(s, event->button, event->time);
    return TRUE;
  }
  return FALSE;
}

gboolean on_button_release(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
  auto& s = *static_cast<StatusIcon*>(data);
  const auto button = to_button(event->button);
  if (!button) return FALSE;
  TrayIconEvent e;
  e.kind = TrayIconEventKind::Click;
  e.button = *button;
  e.button_state = MouseButtonState::Released;
  deliver(s, e);
  return FALSE;
}

// The icon activated from the keyboard, or a left press nobody handled.
void on_activate(GtkStatusIcon*, gpointer data) {
  auto& s = *static_cast<StatusIcon*>(data);
  if (s.menu_on_left_click) open_menu(s, 0, gtk_get_current_event_time());
}

// The context-menu request: the keyboard's menu key, or a right press nobody handled.
void on_popup_menu(GtkStatusIcon*, guint button, guint activate_time, gpointer data) {
  open_menu(*static_cast<StatusIcon*>(data), button, activate_time);
}

void on_item_activate(GtkMenuItem* item, gpointer data) {
  auto* shell = static_cast<GtkShell*>(data);
  const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), ITEM_ID_KEY));
  if (id) shell->on_menu_event(id);
}

GtkMenu* create_menu(GtkShell& shell, const Menu& menu) {
  GtkWidget* widget = gtk_menu_new();
  g_object_ref_sink(widget);
  for (const auto& item : menu.items) {
    // Plain labels: an underscore in the text is shown, not taken as a mnemonic.
    GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
    g_object_set_data_full(G_OBJECT(entry), ITEM_ID_KEY, g_strdup(item.id.c_str()), g_free);
    gtk_widget_set_sensitive(entry, item.enabled);
    g_signal_connect(entry, "activate", G_CALLBACK(on_item_activate), &shell);
    gtk_widget_show(entry);
    gtk_menu_shell_append(GTK_MENU_SHELL(widget), entry);
  }
  return GTK_MENU(widget);
}

}  // namespace

Result<std::unique_ptr<StatusIcon>> create_status_icon(GtkShell& shell, const TrayIconConfig& config) {
  std::optional<GObjectPtr<GdkPixbuf>> pixbuf;
  if (config.icon) {
    auto p = to_pixbuf(*config.icon);
    if (!p) return p.error();
    pixbuf = std::move(p).value();
  }
  auto s = std::make_unique<StatusIcon>();
  s->shell = &shell;
  s->id = config.id;
  s->icon_as_template = config.icon_as_template;
  s->menu_on_left_click = config.menu_on_left_click;
  if (config.menu) s->menu = create_menu(shell, *config.menu);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  s->icon = gtk_status_icon_new();
  gtk_status_icon_set_name(s->icon, config.id.c_str());
  if (pixbuf) gtk_status_icon_set_from_pixbuf(s->icon, pixbuf->get());
  if (config.tooltip) gtk_status_icon_set_tooltip_text(s->icon, config.tooltip->c_str());
  G_GNUC_END_IGNORE_DEPRECATIONS
  g_signal_connect(s->icon, "button-press-event", G_CALLBACK(on_button_press), s.get());
  g_signal_connect(s->icon, "button-release-event", G_CALLBACK(on_button_release), s.get());
  g_signal_connect(s->icon, "activate", G_CALLBACK(on_activate), s.get());
  g_signal_connect(s->icon, "popup-menu", G_CALLBACK(on_popup_menu), s.get());
  return s;
}

Status StatusIcon::set_icon(const Image& image) {
  auto pixbuf = to_pixbuf(image);
  if (!pixbuf) return pixbuf.error();
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_status_icon_set_from_pixbuf(icon, pixbuf->get());
  G_GNUC_END_IGNORE_DEPRECATIONS
  return {};
}

void StatusIcon::set_visible(bool visible) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_status_icon_set_visible(icon, visible);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

StatusIcon::~StatusIcon() {
  if (icon) {
    g_signal_handlers_disconnect_by_data(icon, this);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_status_icon_set_visible(icon, FALSE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_object_unref(icon);
  }
  if (menu) {
    gtk_widget_destroy(GTK_WIDGET(menu));
    g_object_unref(menu);
  }
}

}  // namespace quillet_lib::shell::gtk
