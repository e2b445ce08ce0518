// The GTK shell's own declarations, shared by its source files.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>

#include "shell/call_pipeline.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/main_thread.hpp"
#include "shell/platform.hpp"
#include "shell/restart.hpp"
#include "shell/shell_core.hpp"
#include "shell/tray.hpp"
#include "support/c_handle.hpp"

namespace quillet_lib::shell::gtk {

class GtkShell;

// One web-view window; lives on the main thread only.
struct WebViewWindow final : NativeWindow {
  GtkShell* shell = nullptr;
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  GtkWidget* content = nullptr;  // what fills the window: the web view, or the overlay holding it
  WebKitUserContentManager* content_manager = nullptr;
  // What the last configure event reported, to tell moves from resizes.
  std::optional<PhysicalSize> last_size;
  std::optional<PhysicalPosition> last_position;
  // Set once the window is on screen, cleared when it is taken off: the
  // configure events of a map place the window, they neither move nor resize it.
  bool on_screen = false;
  int last_scale = 0;
  // The last primary press on the web view, from which a window drag starts.
  guint32 press_time = 0;
  double press_root_x = 0;
  double press_root_y = 0;
  bool has_press = false;

  bool is_visible() override;
  bool is_minimized() override;
  bool is_maximized() override;
  bool is_focused() override;
  double scale_factor() override;
  PhysicalSize inner_size() override;
  PhysicalSize outer_size() override;
  std::optional<PhysicalPosition> inner_position() override;
  std::optional<PhysicalPosition> outer_position() override;
  std::string title() override;
  Theme theme() override;
  std::string url() override;
  Result<std::optional<Monitor>> current_monitor() override;
  void set_inner_size(LogicalSize size) override;
  void set_outer_position(LogicalPosition position) override;
  void unminimize() override;
  void show() override;
  void hide() override;
  void set_focus() override;
  void toggle_maximize() override;
  void start_dragging() override;
  void set_zoom(double factor) override;
  void eval(const std::string& script) override;
  void navigate(const std::string& url) override;
  void present() override;
  void deliver(const PageDelivery& delivery) override;
};

// A status-bar icon as a StatusNotifierItem on the session bus (gtk_sni.cpp).
class SniItem;
void destroy_sni_item(SniItem* item);
using SniItemPtr = CHandle<SniItem, destroy_sni_item>;

// What the item shows.
struct SniSpec {
  std::string id;
  std::string title;
  std::string tooltip;
  std::optional<Menu> menu;   // exported as the item's menu; its items are numbered from 1
  bool item_is_menu = false;  // the status area opens the menu on the primary click
};

// What the status area asks of the item (main thread).
struct SniHandlers {
  std::function<void()> activate;            // the primary click
  std::function<void()> secondary_activate;  // the middle click
  std::function<void()> context_menu;        // hosts that do not draw the exported menu
  std::function<void(const std::string& item_id)> menu_item;
  std::function<void()> watcher_changed;  // a status area came or went, or took the item or refused it
  // The activation token the status area handed over for the request being
  // handled now (a click or a menu choice); empty once that request is done.
  std::function<void(const std::string& token)> activation_token;
};

// Connects to the session bus for the first item, waiting at most a bound
// for the bus to answer. A bus that does not answer by then is given up
// for the rest of the process: every later connection, the shell's and
// GTK's and WebKit's, fails at once instead of holding the main thread, and
// the log says so. Call before GTK starts. Main thread.
void prepare_session_bus();

// Exports the item and registers it with the desktop's watcher, now and
// whenever a watcher (re)appears. Nothing, and no error, without a session
// bus; an error when the bus does not answer within the bound. Main thread.
Result<SniItemPtr> create_sni_item(SniSpec spec, SniHandlers handlers);
void sni_set_icon(SniItem& item, const Image& image);
// Active or passive (a status area may hide a passive item).
void sni_set_active(SniItem& item, bool active);
// Whether a status area shows the item now (see SniItem::shown).
bool sni_shown(const SniItem& item);

// One status-bar icon; lives on the main thread only, for the process's life.
// It is shown as a StatusNotifierItem where a watcher on the session bus took
// it, else, on X11, by the XEmbed system tray (GtkStatusIcon); never both.
struct StatusIcon final : NativeTray {
  StatusIcon() = default;
  ~StatusIcon() override;
  StatusIcon(const StatusIcon&) = delete;
  StatusIcon& operator=(const StatusIcon&) = delete;

  Status set_icon(const Image& image) override;
  void set_icon_as_template(bool is_template) override { icon_as_template = is_template; }
  void set_visible(bool visible) override;

  GtkShell* shell = nullptr;
  std::string id;
  SniItemPtr sni;                 // none without a session bus
  GtkStatusIcon* icon = nullptr;  // owned; the XEmbed fall-back, built on X11 once no watcher shows the item
  GtkMenu* menu = nullptr;        // owned; none without a menu
  GdkPixbuf* pixbuf = nullptr;    // owned; the image, none without one
  std::optional<std::string> tooltip;
  bool visible = true;
  bool icon_as_template = false;  // kept and reported; Linux desktops draw no templates
  bool menu_on_left_click = true;
};

class GtkShell final : public ShellCore, public Platform {
 public:
  GtkShell(Builder builder, AppContext context);
  ~GtkShell() override;

  // --- Platform ---
  bool is_current() const override { return std::this_thread::get_id() == main_id_; }
  Status post(std::function<void()> task) override;
  Status post_after(std::chrono::milliseconds delay, std::function<void()> task) override;
  bool loop_running() const override { return !loop_ended_.load(); }
  Result<std::unique_ptr<NativeWindow>> create_window(const WindowConfig& config,
                                                      const NativeWindowSpec& spec) override;
  Result<MonitorList> monitors() override;
  Result<PhysicalPosition> pointer_position() override;
  Result<std::unique_ptr<NativeTray>> create_tray(const TrayIconConfig& config) override;
  bool has_status_area() override;
  void end_startup_feedback() override;
  Result<std::filesystem::path> package_dir() override;
  void end_loop() override { gtk_main_quit(); }
  [[noreturn]] void restart_process() override;

  // --- the life of the application (main thread) ---
  Status init();
  // Opens the display (once); false where there is none to open.
  bool open_display();
  [[noreturn]] void run(RunEventCallback callback);

  // --- used by the window and web-view code (main thread) ---
  WebViewWindow* find(std::string_view label) { return static_cast<WebViewWindow*>(native_window(label)); }
  void page_message(WebViewWindow& w, JSCValue* message, WebKitScriptMessageReply* reply);
  void download_started(WebKitDownload* download);
  StatusIcon* find_status_icon(std::string_view id) { return static_cast<StatusIcon*>(native_tray(id)); }

  // The desktop's activation token for bringing a window forward: the one
  // the desktop started this process with, the one a status area handed over
  // with the click being handled, or the one of a later launch that handed
  // itself over. The next window brought forward takes it; none (nullopt)
  // clears it.
  void set_activation_token(const std::optional<std::string>& token) override { activation_token_ = token; }
  std::optional<std::string> take_activation_token() { return std::exchange(activation_token_, std::nullopt); }

 private:
  struct QueuedTasks;
  Status queue(std::optional<std::chrono::milliseconds> delay, std::function<void()> task);
  void drop_queued();
  [[noreturn]] void finish();
  void close_windows();

  std::thread::id main_id_;
  std::atomic<bool> loop_running_{false};
  std::atomic<bool> loop_ended_{false};
  std::atomic<bool> restart_pending_{false};
  std::unique_ptr<QueuedTasks> queued_;
  std::optional<Relaunch> program_;
  WebKitWebContext* web_context_ = nullptr;
  std::optional<std::string> activation_token_;  // main thread
  std::optional<std::string> launch_token_;      // until the display is open
};

// Builds the GTK window and its web view (main thread).
Result<std::unique_ptr<WebViewWindow>> create_window(GtkShell& shell, WebKitWebContext* context,
                                                     const WindowConfig& config, const NativeWindowSpec& spec);

// Registers the "velko" scheme and the download signal on the web context.
void setup_web_context(GtkShell& shell, WebKitWebContext* context);

// Delivers "theme changed" to every window when the desktop's theme changes.
void watch_theme(GtkShell& shell);

// Builds the icon and its menu (main thread).
Result<std::unique_ptr<StatusIcon>> create_status_icon(GtkShell& shell, const TrayIconConfig& config);

// Whether a status area shows the icons now: a StatusNotifierWatcher on the
// session bus, or on X11 an XEmbed system tray (main thread).
bool status_area_present();

// Whether the default display is an X11 one (gtk_x11.cpp).
bool is_x11_display();
// Whether an XEmbed system tray runs on the X11 display now.
bool xembed_tray_present();

Monitor to_monitor(GdkMonitor* monitor);

}  // namespace quillet_lib::shell::gtk
