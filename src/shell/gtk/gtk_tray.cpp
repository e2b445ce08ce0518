// Status-bar icons on GtkStatusIcon. It is deprecated in GTK 3, but it is the
// one status-area API that tells left clicks from right clicks and presses
// from releases, so its deprecation warnings are silenced here, and only here.
#include <climits>
#include <cstring>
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

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using GErrorPtr = std::unique_ptr<GError, ErrorFree>;

Result<GObjectPtr<GdkPixbuf>> to_pixbuf(const Image& image) {
  if (auto s = check_image(image); !s) return Error{s.error()};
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
  if (s.shell->shutting_down()) return;
  event.id = s.id;
  s.shell->trays().deliver_icon_event(event);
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
  if (shell->shutting_down()) return;
  const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), ITEM_ID_KEY));
  if (id) shell->trays().deliver_menu_event(*shell, MenuEvent{id});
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

// A change to one icon, applied on the main thread.
Status change_icon(GtkShell& shell, const std::string& id, std::function<Status(StatusIcon&)> apply) {
  return change_on_main(shell, [&shell, id, apply = std::move(apply)]() -> Status {
    StatusIcon* s = shell.find_status_icon(id);
    if (!s) return err(TRAY_NOT_FOUND);
    return apply(*s);
  });
}

class GtkTrayHandle final : public TrayIcon {
 public:
  GtkTrayHandle(GtkShell& shell, std::string id) : shell_(shell), id_(std::move(id)) {}

  const std::string& id() const override { return id_; }
  AppHandle& app_handle() override { return shell_; }

  Status set_icon(Image image) override {
    if (auto s = check_image(image); !s) return s;
    return change_icon(shell_, id_, [image = std::move(image)](StatusIcon& s) -> Status {
      auto pixbuf = to_pixbuf(image);
      if (!pixbuf) return Error{pixbuf.error()};
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      gtk_status_icon_set_from_pixbuf(s.icon, pixbuf->get());
      G_GNUC_END_IGNORE_DEPRECATIONS
      return {};
    });
  }
  Status set_icon_as_template(bool is_template) override {
    return change_icon(shell_, id_, [is_template](StatusIcon& s) -> Status {
      s.icon_as_template = is_template;
      return {};
    });
  }
  Status set_visible(bool visible) override {
    return change_icon(shell_, id_, [visible](StatusIcon& s) -> Status {
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      gtk_status_icon_set_visible(s.icon, visible);
      G_GNUC_END_IGNORE_DEPRECATIONS
      return {};
    });
  }

 private:
  GtkShell& shell_;
  std::string id_;
};

std::uint32_t read_be32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | std::uint32_t(p[3]);
}

// GdkPixbuf's incremental PNG loader accepts a file cut short and leaves the
// missing rows blank, so the chunks are walked first: every chunk must be
// whole, up to the end chunk "IEND".
Status check_png_complete(std::span<const std::uint8_t> png) {
  constexpr std::size_t SIGNATURE = 8;
  constexpr std::size_t FRAME = 12;  // length, type, CRC
  std::size_t at = SIGNATURE;
  while (at <= png.size() && png.size() - at >= FRAME) {
    const std::uint64_t length = read_be32(&png[at]);
    if (length > png.size() - at - FRAME) break;
    if (std::memcmp(&png[at + 4], "IEND", 4) == 0) return {};
    at += FRAME + length;
  }
  return err("decode PNG: the image is truncated");
}

}  // namespace

Result<std::unique_ptr<StatusIcon>> create_status_icon(GtkShell& shell, const TrayIconConfig& config) {
  std::optional<GObjectPtr<GdkPixbuf>> pixbuf;
  if (config.icon) {
    auto p = to_pixbuf(*config.icon);
    if (!p) return Error{p.error()};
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

std::shared_ptr<TrayIcon> status_icon_handle(GtkShell& shell, std::string id) {
  return std::make_shared<GtkTrayHandle>(shell, std::move(id));
}

Result<Image> decode_png_image(std::span<const std::uint8_t> png) {
  if (png.empty()) return err("decode PNG: no data");
  GError* raw = nullptr;
  GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", &raw));
  if (!loader) {
    GErrorPtr e(raw);
    return err(fmt::format("decode PNG: {}", e ? e->message : "no PNG loader"));
  }
  const bool written = gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), &raw);
  GErrorPtr write_error(raw);
  raw = nullptr;
  // A loader must be closed before it goes, even after a failed write.
  const bool closed = gdk_pixbuf_loader_close(loader.get(), written ? &raw : nullptr);
  GErrorPtr close_error(raw);
  if (!written || !closed) {
    const GError* e = write_error ? write_error.get() : close_error.get();
    return err(fmt::format("decode PNG: {}", e ? e->message : "the image is incomplete"));
  }
  if (auto s = check_png_complete(png); !s) return Error{s.error()};
  GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader.get());  // owned by the loader
  if (!decoded) return err("decode PNG: the image is incomplete");
  GObjectPtr<GdkPixbuf> rgba(gdk_pixbuf_get_has_alpha(decoded) ? GDK_PIXBUF(g_object_ref(decoded))
                                                               : gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0));
  if (!rgba || gdk_pixbuf_get_n_channels(rgba.get()) != 4 || gdk_pixbuf_get_bits_per_sample(rgba.get()) != 8) {
    return err("decode PNG: the image cannot be turned into RGBA pixels");
  }
  Image image;
  image.width = std::uint32_t(gdk_pixbuf_get_width(rgba.get()));
  image.height = std::uint32_t(gdk_pixbuf_get_height(rgba.get()));
  const std::size_t row = std::size_t(image.width) * 4;
  const std::size_t stride = std::size_t(gdk_pixbuf_get_rowstride(rgba.get()));
  const guint8* pixels = gdk_pixbuf_read_pixels(rgba.get());
  image.rgba.resize(row * image.height);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    std::copy_n(pixels + y * stride, row, image.rgba.data() + y * row);
  }
  return image;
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

// --- the shell's side ---------------------------------------------------------

StatusIcon* GtkShell::find_status_icon(std::string_view id) {
  auto it = status_icons_.find(id);
  return it == status_icons_.end() ? nullptr : it->second.get();
}

Result<std::shared_ptr<TrayIcon>> GtkShell::build_tray_icon(TrayIconConfig config) {
  auto built = query_on_main<std::string>(*this, [this, config = std::move(config)]() mutable -> Result<std::string> {
    if (shutting_down_) return err(LOOP_GONE);
    if (trays_.contains(config.id)) return err(fmt::format("a status-bar icon with id `{}` already exists", config.id));
    auto s = create_status_icon(*this, config);
    if (!s) return Error{s.error()};
    const std::string id = config.id;
    status_icons_.emplace(id, std::move(s).value());
    trays_.add(status_icon_handle(*this, id), std::move(config.on_menu_event), std::move(config.on_tray_icon_event));
    return id;
  });
  if (!built) return Error{built.error()};
  return trays_.find(*built);
}

Result<Image> GtkShell::decode_png(std::span<const std::uint8_t> png) {
  return decode_png_image(png);
}

}  // namespace quillet_lib::shell::gtk
