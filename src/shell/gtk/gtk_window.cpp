// Web-view windows: building them with their settings, their events, and the
// handle whose queries and changes are carried to the main thread.
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <cmath>

#include <fmt/format.h>

#include "logging/logging.hpp"
#include "shell/gtk/gtk_internal.hpp"
#include "shell/page_scripts.hpp"
#include "support/url.hpp"

namespace quillet_lib::shell::gtk {
namespace {

constexpr const char* LABEL_KEY = "velko-label";

GtkShell* shell_of(gpointer data) {
  return static_cast<GtkShell*>(data);
}

WebViewWindow* window_of(GtkShell* shell, GtkWidget* widget) {
  const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), LABEL_KEY));
  return label ? shell->find(label) : nullptr;
}

int scale_of(const WebViewWindow& w) {
  return gtk_widget_get_scale_factor(GTK_WIDGET(w.window));
}

PhysicalSize physical_inner_size(const WebViewWindow& w) {
  int width = 0;
  int height = 0;
  gtk_window_get_size(w.window, &width, &height);
  const int s = scale_of(w);
  return {std::uint32_t(std::max(0, width) * s), std::uint32_t(std::max(0, height) * s)};
}

PhysicalPosition physical_outer_position(const WebViewWindow& w) {
  int x = 0;
  int y = 0;
  gtk_window_get_position(w.window, &x, &y);
  const int s = scale_of(w);
  return {x * s, y * s};
}

// Wayland's xdg-shell neither tells a client where its windows are nor lets
// it place them: GTK's reading there is a constant and a move does nothing.
bool desktop_tells_positions(const WebViewWindow& w) {
#ifdef GDK_WINDOWING_WAYLAND
  if (GDK_IS_WAYLAND_DISPLAY(gtk_widget_get_display(GTK_WIDGET(w.window)))) return false;
#endif
  return true;
}

bool has_state(const WebViewWindow& w, GdkWindowState state) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.window));
  return gdk && (gdk_window_get_state(gdk) & state) != 0;
}

Theme current_theme() {
  GtkSettings* settings = gtk_settings_get_default();
  gboolean prefer_dark = FALSE;
  g_autofree gchar* theme_name = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme_name, nullptr);
  const bool dark = prefer_dark || (theme_name && g_str_has_suffix(theme_name, "-dark"));
  return dark ? Theme::Dark : Theme::Light;
}

// Hands the desktop's activation token to the window system for the next
// focus request. On Wayland a compositor raises and focuses a window only for
// a valid xdg-activation token, which GTK sends with its next focus request;
// on X11 it is the window's start-up id, whose "_TIME" part is the user time
// the window manager weighs against focus stealing.
void apply_activation_token(GtkWindow* window, const std::string& token) {
#ifdef GDK_WINDOWING_WAYLAND
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  if (GDK_IS_WAYLAND_DISPLAY(display)) {
    gdk_wayland_display_set_startup_notification_id(display, token.c_str());
    return;
  }
#endif
  gtk_window_set_startup_id(window, token.c_str());
}

// Raises and focuses the window, with the activation token of the request
// when it came with one. The window is mapped first: GTK ends the start-up
// feedback when it maps a window, which would spend the token on Wayland.
void present_window(WebViewWindow& w) {
  gtk_widget_show(GTK_WIDGET(w.window));
  if (auto token = w.shell->take_activation_token()) apply_activation_token(w.window, *token);
  gtk_window_present(w.window);
}

// --- signals -------------------------------------------------------------

gboolean on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
  GtkShell* shell = shell_of(data);
  WebViewWindow* w = window_of(shell, widget);
  if (!w) return FALSE;
  const PhysicalSize size = physical_inner_size(*w);
  const PhysicalPosition position = physical_outer_position(*w);
  // Before the window is on screen its place is still being decided (and
  // GTK's reading of it is not yet reliable): a map is no move.
  if (!w->on_screen) return FALSE;
  if (w->last_size != size) {
    w->last_size = size;
    WindowEvent e;
    e.kind = WindowEventKind::Resized;
    e.size = size;
    shell->on_window_event(w->label, e);
  }
  if ((w = window_of(shell, widget)) && desktop_tells_positions(*w) && w->last_position != position) {
    w->last_position = position;
    WindowEvent e;
    e.kind = WindowEventKind::Moved;
    e.position = position;
    shell->on_window_event(w->label, e);
  }
  return FALSE;
}

// The window is on screen: what it reports from now on are moves and resizes.
// A window shown again goes back to where it was hidden when the window
// manager put it elsewhere.
gboolean on_map(GtkWidget* widget, GdkEvent*, gpointer data) {
  WebViewWindow* w = window_of(shell_of(data), widget);
  if (!w) return FALSE;
  w->on_screen = true;
  w->last_size = physical_inner_size(*w);
  const PhysicalPosition now = physical_outer_position(*w);
  const int s = scale_of(*w);
  if (w->last_position && *w->last_position != now && s > 0) {
    gtk_window_move(w->window, w->last_position->x / s, w->last_position->y / s);
  } else {
    w->last_position = now;
  }
  return FALSE;
}

// Runs after the window was taken off screen. GTK forgets a hidden window's
// place and lets the window manager place it anew when it is shown again;
// moving it back to where it was keeps that place, both for the next show and
// for what the hidden window reports as its position. The place stays in
// `last_position` for the next map.
void on_unmap(GtkWidget* widget, gpointer data) {
  WebViewWindow* w = window_of(shell_of(data), widget);
  if (!w) return;
  w->on_screen = false;
  const int s = scale_of(*w);
  if (w->last_position && s > 0) gtk_window_move(w->window, w->last_position->x / s, w->last_position->y / s);
}

gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
  GtkShell* shell = shell_of(data);
  WebViewWindow* w = window_of(shell, widget);
  if (!w) return FALSE;
  return shell->on_close_requested(w->label) ? FALSE : TRUE;  // TRUE keeps the window
}

void on_destroy(GtkWidget* widget, gpointer data) {
  const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), LABEL_KEY));
  if (label) shell_of(data)->on_window_destroyed(label);
}

gboolean on_focus(GtkWidget* widget, GdkEventFocus* event, gpointer data) {
  GtkShell* shell = shell_of(data);
  if (WebViewWindow* w = window_of(shell, widget)) {
    WindowEvent e;
    e.kind = WindowEventKind::Focused;
    e.focused = event->in != 0;
    shell->on_window_event(w->label, e);
  }
  return FALSE;
}

void on_scale(GObject* object, GParamSpec*, gpointer data) {
  GtkShell* shell = shell_of(data);
  WebViewWindow* w = window_of(shell, GTK_WIDGET(object));
  if (!w) return;
  const int scale = scale_of(*w);
  if (scale == w->last_scale) return;
  w->last_scale = scale;
  WindowEvent e;
  e.kind = WindowEventKind::ScaleFactorChanged;
  e.scale_factor = scale;
  e.size = physical_inner_size(*w);
  shell->on_window_event(w->label, e);
}

gboolean on_press(GtkWidget* widget, GdkEventButton* event, gpointer data) {
  GtkShell* shell = shell_of(data);
  if (WebViewWindow* w = window_of(shell, widget); w && event->button == 1 && event->type == GDK_BUTTON_PRESS) {
    w->press_time = event->time;
    w->press_root_x = event->x_root;
    w->press_root_y = event->y_root;
    w->has_press = true;
  }
  return FALSE;  // the page still gets the press
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  GtkShell* shell = shell_of(data);
  // A new page: the listeners of the old one end with it.
  if (WebViewWindow* w = window_of(shell, GTK_WIDGET(view))) shell->on_page_loaded(w->label);
}

// A response that the web view cannot show (an archive, an installer, a
// binary served as application/octet-stream) would otherwise be dropped
// without a word: it is saved as a download instead, in the top frame and in
// frames alike. Everything else keeps the web view's own decision.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  if (webkit_response_policy_decision_is_mime_type_supported(response_decision)) return FALSE;
  WebKitURIResponse* response = webkit_response_policy_decision_get_response(response_decision);
  const guint status = response ? webkit_uri_response_get_status_code(response) : 0;
  if (status == 204 || status == 205) return FALSE;  // nothing to save
  webkit_policy_decision_download(decision);
  return TRUE;
}

gboolean on_page_message(WebKitUserContentManager* manager, JSCValue* message, WebKitScriptMessageReply* reply,
                         gpointer data) {
  GtkShell* shell = shell_of(data);
  if (WebViewWindow* w = window_of(shell, GTK_WIDGET(g_object_get_data(G_OBJECT(manager), "velko-view")))) {
    shell->page_message(*w, message, reply);
  }
  return TRUE;
}

void on_theme(GObject*, GParamSpec*, gpointer data) {
  GtkShell* shell = shell_of(data);
  const Theme theme = current_theme();
  for (const auto& label : shell->window_labels()) {
    WindowEvent e;
    e.kind = WindowEventKind::ThemeChanged;
    e.theme = theme;
    shell->on_window_event(label, e);
  }
}

void window_button(GtkWidget* box, const char* icon, GCallback clicked, gpointer window) {
  GtkWidget* button = gtk_button_new_from_icon_name(icon, GTK_ICON_SIZE_MENU);
  gtk_widget_set_can_focus(button, FALSE);
  gtk_style_context_add_class(gtk_widget_get_style_context(button), "titlebutton");
  g_signal_connect_swapped(button, "clicked", clicked, window);
  gtk_container_add(GTK_CONTAINER(box), button);
}

void toggle_maximize(GtkWindow* window) {
  if (gtk_window_is_maximized(window)) {
    gtk_window_unmaximize(window);
  } else {
    gtk_window_maximize(window);
  }
}

void add_script(WebKitUserContentManager* ucm, const std::string& source, const char* world) {
  WebKitUserScript* script =
      world ? webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr)
            : webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
}

// The web view with its content manager, which carries the scripts every
// page of this window runs first and the message handler that only the
// bridge world can reach.
WebKitWebView* new_web_view(GtkShell& shell, WebKitWebContext* context, const NativeWindowSpec& spec,
                            WebViewWindow& w) {
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, BRIDGE_HANDLER, BRIDGE_WORLD);
  add_script(ucm, bridge_script(), BRIDGE_WORLD);
  for (const auto& s : spec.scripts) add_script(ucm, s, nullptr);

  WebKitWebView* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm, nullptr));
  w.view = view;
  w.content_manager = ucm;
  g_object_set_data(G_OBJECT(ucm), "velko-view", view);
  g_signal_connect(ucm, (std::string("script-message-with-reply-received::") + BRIDGE_HANDLER).c_str(),
                   G_CALLBACK(on_page_message), &shell);
  g_object_unref(ucm);  // the web view holds it
  return view;
}

// The top-level window with the configured title, size and frame.
GtkWidget* new_toplevel(const WindowConfig& config, WebViewWindow& w) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  w.window = GTK_WINDOW(window);
  gtk_window_set_title(w.window, config.title.c_str());
  gtk_window_set_default_size(w.window, int(std::lround(config.inner_size.width)),
                              int(std::lround(config.inner_size.height)));
  gtk_window_set_resizable(w.window, config.resizable);
  gtk_window_set_decorated(w.window, config.decorated);
  return window;
}

// Client-side decorations without a title bar: the web view fills the
// window and the window buttons float over its top-left corner.
GtkWidget* overlay_title_bar(const WindowConfig& config, GtkWidget* window, WebKitWebView* view) {
  GtkWidget* no_title_bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_window_set_titlebar(GTK_WINDOW(window), no_title_bar);
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view));
  GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 4);
  const LogicalPosition inset = config.window_buttons_inset.value_or(LogicalPosition{0, 0});
  gtk_widget_set_halign(buttons, GTK_ALIGN_START);
  gtk_widget_set_valign(buttons, GTK_ALIGN_START);
  gtk_widget_set_margin_start(buttons, int(std::lround(inset.x)));
  gtk_widget_set_margin_top(buttons, int(std::lround(inset.y)));
  window_button(buttons, "window-close-symbolic", G_CALLBACK(gtk_window_close), window);
  window_button(buttons, "window-minimize-symbolic", G_CALLBACK(gtk_window_iconify), window);
  window_button(buttons, "window-maximize-symbolic", G_CALLBACK(toggle_maximize), window);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), buttons);
  return overlay;
}

// The window's content (the web view, under the overlay title bar when the
// window has one), its minimum size and the window's first place.
void lay_out(const WindowConfig& config, GtkWidget* window, WebKitWebView* view, WebViewWindow& w) {
  if (config.title_bar_style == TitleBarStyle::Overlay && config.decorated) {
    w.content = overlay_title_bar(config, window, view);
  } else {
    w.content = GTK_WIDGET(view);
  }
  gtk_container_add(GTK_CONTAINER(window), w.content);
  if (config.min_inner_size) {
    gtk_widget_set_size_request(w.content, int(std::lround(config.min_inner_size->width)),
                                int(std::lround(config.min_inner_size->height)));
  }
  if (config.position) {
    gtk_window_move(w.window, int(std::lround(config.position->x)), int(std::lround(config.position->y)));
  } else if (config.center) {
    gtk_window_set_position(w.window, GTK_WIN_POS_CENTER);
  }
  // On X11 and Wayland the click that activates a window reaches its content
  // anyway, so first-mouse needs nothing more here.
}

// Labels the window and its view, so events find their window, and connects
// the events the shell passes on.
void connect_window_signals(GtkShell& shell, const std::string& label, GtkWidget* window, WebKitWebView* view) {
  g_object_set_data_full(G_OBJECT(window), LABEL_KEY, g_strdup(label.c_str()), g_free);
  g_object_set_data_full(G_OBJECT(view), LABEL_KEY, g_strdup(label.c_str()), g_free);
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), &shell);
  g_signal_connect(window, "map-event", G_CALLBACK(on_map), &shell);
  g_signal_connect(window, "unmap", G_CALLBACK(on_unmap), &shell);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), &shell);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), &shell);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus), &shell);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus), &shell);
  g_signal_connect(window, "notify::scale-factor", G_CALLBACK(on_scale), &shell);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_press), &shell);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &shell);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &shell);
}

}  // namespace

Result<std::unique_ptr<WebViewWindow>> create_window(GtkShell& shell, WebKitWebContext* context,
                                                     const WindowConfig& config, const NativeWindowSpec& spec) {
  auto w = std::make_unique<WebViewWindow>();
  w->shell = &shell;
  w->label = config.label;

  WebKitWebView* view = new_web_view(shell, context, spec, *w);
  GtkWidget* window = new_toplevel(config, *w);
  lay_out(config, window, view, *w);
  connect_window_signals(shell, config.label, window, view);
  w->last_scale = scale_of(*w);

  gtk_widget_show_all(w->content);
  webkit_web_view_load_uri(view, spec.url.c_str());
  if (config.visible) gtk_widget_show(window);
  return w;
}

// --- the primitives ----------------------------------------------------------------

bool WebViewWindow::is_visible() {
  return gtk_widget_get_visible(GTK_WIDGET(window));
}
bool WebViewWindow::is_minimized() {
  return has_state(*this, GDK_WINDOW_STATE_ICONIFIED);
}
bool WebViewWindow::is_maximized() {
  return gtk_window_is_maximized(window);
}
bool WebViewWindow::is_focused() {
  return gtk_window_has_toplevel_focus(window);
}
double WebViewWindow::scale_factor() {
  return double(scale_of(*this));
}
PhysicalSize WebViewWindow::inner_size() {
  return physical_inner_size(*this);
}
PhysicalSize WebViewWindow::outer_size() {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (!gdk) return physical_inner_size(*this);
  GdkRectangle frame;
  gdk_window_get_frame_extents(gdk, &frame);
  const int s = scale_of(*this);
  return PhysicalSize{std::uint32_t(frame.width * s), std::uint32_t(frame.height * s)};
}
std::optional<PhysicalPosition> WebViewWindow::inner_position() {
  if (!desktop_tells_positions(*this)) return std::nullopt;
  GdkWindow* gdk = gtk_widget_get_window(content);
  if (!gdk) return physical_outer_position(*this);
  int x = 0;
  int y = 0;
  gdk_window_get_origin(gdk, &x, &y);
  GtkAllocation a;
  gtk_widget_get_allocation(content, &a);
  const int s = scale_of(*this);
  return PhysicalPosition{(x + a.x) * s, (y + a.y) * s};
}
std::optional<PhysicalPosition> WebViewWindow::outer_position() {
  if (!desktop_tells_positions(*this)) return std::nullopt;
  return physical_outer_position(*this);
}
std::string WebViewWindow::title() {
  const char* t = gtk_window_get_title(window);
  return std::string(t ? t : "");
}
Theme WebViewWindow::theme() {
  return current_theme();
}
std::string WebViewWindow::url() {
  const char* u = webkit_web_view_get_uri(view);
  return std::string(u ? u : "");
}
Result<std::optional<Monitor>> WebViewWindow::current_monitor() {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* m = gdk && display ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
  if (!m) return std::optional<Monitor>();
  return std::optional<Monitor>(to_monitor(m));
}

void WebViewWindow::set_inner_size(LogicalSize size) {
  gtk_window_resize(window, std::max(1, int(std::lround(size.width))), std::max(1, int(std::lround(size.height))));
}
void WebViewWindow::set_outer_position(LogicalPosition p) {
  // A hidden window given a new place takes it, not the one it was hidden at.
  if (!on_screen) last_position.reset();
  gtk_window_move(window, int(std::lround(p.x)), int(std::lround(p.y)));
}
void WebViewWindow::unminimize() {
  gtk_window_deiconify(window);
}
void WebViewWindow::show() {
  gtk_widget_show(GTK_WIDGET(window));
}
void WebViewWindow::hide() {
  gtk_widget_hide(GTK_WIDGET(window));
}
void WebViewWindow::set_focus() {
  present_window(*this);
}
void WebViewWindow::toggle_maximize() {
  gtk::toggle_maximize(window);
}
void WebViewWindow::start_dragging() {
  // From the press in progress: its position and time let the window
  // manager take the drag over as if the title bar had been pressed.
  if (!has_press) return;
  gtk_window_begin_move_drag(window, 1, int(press_root_x), int(press_root_y), press_time);
  has_press = false;
  logging::debug(TARGET, "window drag started: {}", label);
}
void WebViewWindow::set_zoom(double factor) {
  webkit_web_view_set_zoom_level(view, factor);
}
void WebViewWindow::eval(const std::string& script) {
  webkit_web_view_evaluate_javascript(view, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}
void WebViewWindow::navigate(const std::string& url) {
  webkit_web_view_load_uri(view, url.c_str());
}
void WebViewWindow::present() {
  present_window(*this);
}
void WebViewWindow::deliver(const PageDelivery& delivery) {
  const std::string script = delivery.script();
  webkit_web_view_evaluate_javascript(view, script.c_str(), gssize(script.size()), BRIDGE_WORLD, nullptr, nullptr,
                                      nullptr, nullptr);
}

void watch_theme(GtkShell& shell) {
  GtkSettings* settings = gtk_settings_get_default();
  g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(on_theme), &shell);
  g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(on_theme), &shell);
}

}  // namespace quillet_lib::shell::gtk
