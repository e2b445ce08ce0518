// Status-bar icons: a StatusNotifierItem where a watcher on the session bus
// took it (gtk_sni.cpp), else on X11 a GtkStatusIcon in the XEmbed system
// tray, never both, so that a desktop whose watcher also hosts XEmbed icons
// shows one.
// GtkStatusIcon is deprecated in GTK 3, but it is the one XEmbed API that
// tells left clicks from right clicks and presses from releases, so its
// deprecation warnings are silenced here, and only here.
#include <algorithm>
#include <climits>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "logging/logging.hpp"
#include "shell/gtk/gtk_internal.hpp"

namespace quillet_lib::shell::gtk {
namespace {

constexpr const char* ITEM_ID_KEY = "quillet-menu-item-id";

using PixbufPtr = CHandle<GdkPixbuf, g_object_unref>;

Result<PixbufPtr> to_pixbuf(const Image& image) {
  if (auto s = check_image(image); !s) return s.error();
  if (image.width > INT_MAX / 4 || image.height > INT_MAX) return err("the image is too large");
  g_autoptr(GBytes) bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(image.width), int(image.height),
                                                int(image.width) * 4);
  if (!pixbuf) return err("the image cannot be drawn");
  return PixbufPtr(pixbuf);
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

// The icons alive now (main thread).
std::vector<StatusIcon*>& live_icons() {
  static std::vector<StatusIcon*> icons;
  return icons;
}

void deliver(StatusIcon& s, TrayIconEvent event) {
  event.id = s.id;
  s.shell->on_tray_icon_event(event);
}

// Opens the menu at the pointer for a status area that asked for it over the
// bus, with no input event of ours to hang it from: on X11 from the root
// window; elsewhere (Wayland) a menu needs a window of ours on screen.
void popup_at_pointer(GtkMenu* menu) {
  GdkDisplay* display = gdk_display_get_default();
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return;
  GdkWindow* anchor = nullptr;
  int x = 0;
  int y = 0;
  if (is_x11_display()) {
    anchor = gdk_get_default_root_window();
    gdk_device_get_position(pointer, nullptr, &x, &y);
  } else {
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* l = toplevels; l && !anchor; l = l->next) {
      GtkWidget* w = GTK_WIDGET(l->data);
      if (w != GTK_WIDGET(menu) && gtk_widget_get_mapped(w) && !GTK_IS_MENU(gtk_bin_get_child(GTK_BIN(w)))) {
        anchor = gtk_widget_get_window(w);
      }
    }
    g_list_free(toplevels);
    if (anchor) gdk_window_get_device_position(anchor, pointer, &x, &y, nullptr);
  }
  if (!anchor) return;
  // The press that opens a menu, as GTK wants one to take the pointer grab from.
  GdkEvent* trigger = gdk_event_new(GDK_BUTTON_PRESS);
  trigger->button.window = GDK_WINDOW(g_object_ref(anchor));
  trigger->button.button = GDK_BUTTON_SECONDARY;
  trigger->button.time = GDK_CURRENT_TIME;
  trigger->button.x = x;
  trigger->button.y = y;
  gdk_event_set_device(trigger, pointer);
  const GdkRectangle at{x, y, 1, 1};
  gtk_menu_popup_at_rect(menu, anchor, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, trigger);
  gdk_event_free(trigger);
}

// The menu for a click on the XEmbed icon, from the click's own event.
void open_menu(StatusIcon& s, guint button, guint32 time) {
  if (!s.menu || s.shell->shutting_down()) return;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  // Beside the icon when a panel shows it, else at the pointer.
  GtkMenuPositionFunc position = gtk_status_icon_is_embedded(s.icon) ? gtk_status_icon_position_menu : nullptr;
  gtk_menu_popup(s.menu, nullptr, nullptr, position, s.icon, button, time);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

// The menu for a status area that asked for it over the bus.
void open_menu_for_status_area(StatusIcon& s) {
  if (s.menu && !s.shell->shutting_down()) popup_at_pointer(s.menu);
}

// A click as the XEmbed icon reports it: the press, then the release.
void click(StatusIcon& s, MouseButton button) {
  TrayIconEvent e;
  e.kind = TrayIconEventKind::Click;
  e.button = button;
  e.button_state = MouseButtonState::Pressed;
  deliver(s, e);
  e.button_state = MouseButtonState::Released;
  deliver(s, e);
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

// The XEmbed icon, from what the icon holds now.
void build_xembed_icon(StatusIcon& s) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  s.icon = gtk_status_icon_new();
  gtk_status_icon_set_name(s.icon, s.id.c_str());
  if (s.pixbuf) gtk_status_icon_set_from_pixbuf(s.icon, s.pixbuf);
  if (s.tooltip) gtk_status_icon_set_tooltip_text(s.icon, s.tooltip->c_str());
  G_GNUC_END_IGNORE_DEPRECATIONS
  g_signal_connect(s.icon, "button-press-event", G_CALLBACK(on_button_press), &s);
  g_signal_connect(s.icon, "button-release-event", G_CALLBACK(on_button_release), &s);
  g_signal_connect(s.icon, "activate", G_CALLBACK(on_activate), &s);
  g_signal_connect(s.icon, "popup-menu", G_CALLBACK(on_popup_menu), &s);
  // A tray that starts or ends embeds the icon or lets it go.
  g_signal_connect_swapped(s.icon, "notify::embedded",
                           G_CALLBACK(+[](GtkShell* shell) { shell->on_status_area_changed(); }), s.shell);
}

// The XEmbed icon is shown only on X11 while no watcher shows the item; it is
// built the first time it is needed, so no other display ever sees one.
void update_xembed_icon(StatusIcon& s) {
  const bool wanted = !(s.sni && sni_shown(*s.sni)) && is_x11_display();
  if (!wanted && !s.icon) return;
  if (!s.icon) build_xembed_icon(s);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_status_icon_set_visible(s.icon, wanted && s.visible);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

SniHandlers sni_handlers(StatusIcon& s) {
  SniHandlers h;
  StatusIcon* icon = &s;
  h.activate = [icon] {
    if (icon->menu_on_left_click) {
      open_menu_for_status_area(*icon);
    } else {
      click(*icon, MouseButton::Left);
    }
  };
  h.secondary_activate = [icon] { click(*icon, MouseButton::Middle); };
  h.context_menu = [icon] { open_menu_for_status_area(*icon); };
  h.menu_item = [icon](const std::string& item_id) {
    if (!icon->shell->shutting_down()) icon->shell->on_menu_event(item_id);
  };
  h.watcher_changed = [icon] {
    update_xembed_icon(*icon);
    icon->shell->on_status_area_changed();
  };
  h.activation_token = [icon](const std::string& token) {
    icon->shell->set_activation_token(token.empty() ? std::nullopt : std::optional<std::string>(token));
  };
  return h;
}

}  // namespace

Result<std::unique_ptr<StatusIcon>> create_status_icon(GtkShell& shell, const TrayIconConfig& config) {
  std::optional<PixbufPtr> pixbuf;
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
  s->tooltip = config.tooltip;
  if (pixbuf) s->pixbuf = pixbuf->release();
  if (config.menu) s->menu = create_menu(shell, *config.menu);

  SniSpec spec;
  spec.id = config.id;
  const char* name = g_get_application_name();
  spec.title = name ? name : config.id;
  spec.tooltip = config.tooltip.value_or("");
  spec.menu = config.menu;
  spec.item_is_menu = config.menu_on_left_click;
  auto sni = create_sni_item(std::move(spec), sni_handlers(*s));
  if (!sni) {
    // The XEmbed tray may still show the icon.
    logging::warn(TARGET, "status-bar icon `{}` not offered on the session bus: {}", config.id, sni.error().text);
  } else {
    s->sni = std::move(sni).value();
  }
  if (s->sni && config.icon) sni_set_icon(*s->sni, *config.icon);
  update_xembed_icon(*s);
  live_icons().push_back(s.get());
  return s;
}

bool status_area_present() {
  for (const StatusIcon* s : live_icons()) {
    if (s->sni && sni_shown(*s->sni)) return true;
  }
  return xembed_tray_present();
}

Status StatusIcon::set_icon(const Image& image) {
  auto p = to_pixbuf(image);
  if (!p) return p.error();
  if (pixbuf) g_object_unref(pixbuf);
  pixbuf = p->release();
  if (sni) sni_set_icon(*sni, image);
  if (icon) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_status_icon_set_from_pixbuf(icon, pixbuf);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
  return {};
}

void StatusIcon::set_visible(bool shown) {
  visible = shown;
  if (sni) sni_set_active(*sni, shown);
  update_xembed_icon(*this);
}

StatusIcon::~StatusIcon() {
  std::erase(live_icons(), this);
  sni.reset();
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
  if (pixbuf) g_object_unref(pixbuf);
}

}  // namespace quillet_lib::shell::gtk
