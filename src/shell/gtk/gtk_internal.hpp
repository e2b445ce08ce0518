// The GTK shell's own declarations, shared by its source files.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "shell/gtk/gtk_shell.hpp"
#include "shell/main_thread.hpp"
#include "shell/restart.hpp"
#include "shell/runtime.hpp"
#include "shell/tray.hpp"

namespace quillet_lib::shell::gtk {

// One web-view window; lives on the main thread only.
struct WebViewWindow {
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  GtkWidget* content = nullptr;  // what fills the window: the web view, or the overlay holding it
  WebKitUserContentManager* content_manager = nullptr;
  DownloadHandler on_download;
  bool resizable = true;
  bool decorated = true;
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
};

// One status-bar icon; lives on the main thread only, for the process's life.
struct StatusIcon {
  StatusIcon() = default;
  ~StatusIcon();
  StatusIcon(const StatusIcon&) = delete;
  StatusIcon& operator=(const StatusIcon&) = delete;

  GtkShell* shell = nullptr;
  std::string id;
  GtkStatusIcon* icon = nullptr;  // owned
  GtkMenu* menu = nullptr;        // owned; none without a menu
  bool icon_as_template = false;  // kept and reported; Linux desktops draw no templates
  bool menu_on_left_click = true;
};

class GtkShell final : public AppHandle, public MainThread {
 public:
  GtkShell(Builder builder, AppContext context);
  ~GtkShell() override;

  // --- AppHandle ---
  Status emit(std::string_view event, const json::Json& payload) override;
  Status emit_to(std::string_view window_label, std::string_view event, const json::Json& payload) override;
  std::uint64_t listen(std::string event, EventCallback callback) override;
  void unlisten(std::uint64_t id) override;
  std::shared_ptr<Window> get_window(std::string_view label) override;
  std::vector<std::shared_ptr<Window>> windows() override;
  Result<std::shared_ptr<Window>> build_window(WindowConfig config) override;
  Result<std::vector<Monitor>> available_monitors() override;
  Result<std::optional<Monitor>> primary_monitor() override;
  Result<PhysicalPosition> cursor_position() override;
  Status show_app() override;
  Status run_on_main_thread(std::function<void()> task) override;
  AsyncRuntime& async_runtime() override { return runtime_.async(); }
  void exit(int code) override;
  [[noreturn]] void restart() override;
  Result<std::shared_ptr<TrayIcon>> build_tray_icon(TrayIconConfig config) override;
  std::shared_ptr<TrayIcon> tray_by_id(std::string_view id) override { return trays_.find(id); }
  Result<Image> decode_png(std::span<const std::uint8_t> png) override;
  Result<std::filesystem::path> resource_dir() override;
  const LauncherConfig& config() const override { return runtime_.context().config; }
  const PackageMetadata& package_info() const override { return runtime_.context().package_info; }
  StateMap& state() override { return runtime_.state(); }

  // --- MainThread ---
  bool is_current() const override { return std::this_thread::get_id() == main_id_; }
  Status post(std::function<void()> task) override;

  // --- the life of the application (main thread) ---
  Status init();
  [[noreturn]] void run(RunEventCallback callback);
  void request_exit(std::optional<int> code);

  // --- used by the window and web-view code (main thread) ---
  Runtime& core() { return runtime_; }
  WebViewWindow* find(std::string_view label);
  Result<std::string> build_on_main(WindowConfig config);
  void window_event(WebViewWindow& w, WindowEvent event);
  void window_destroyed(const std::string& label);
  void page_message(WebViewWindow& w, JSCValue* message, WebKitScriptMessageReply* reply);
  void download_started(WebKitDownload* download);
  void deliver(const std::vector<PageDelivery>& deliveries);
  bool shutting_down() const { return shutting_down_; }
  StatusIcon* find_status_icon(std::string_view id);
  const TrayRegistry& trays() const { return trays_; }

 private:
  [[noreturn]] void finish();
  void release_windows();

  Runtime runtime_;
  std::thread::id main_id_;
  std::atomic<bool> loop_running_{false};
  std::atomic<bool> loop_ended_{false};
  bool exit_requested_ = false;
  bool shutting_down_ = false;
  std::atomic<bool> restart_pending_{false};
  std::optional<Relaunch> program_;
  WebKitWebContext* web_context_ = nullptr;
  JSCContext* reply_context_ = nullptr;  // where answers to pages are built
  std::map<std::string, std::unique_ptr<WebViewWindow>, std::less<>> windows_;
  std::map<std::string, std::unique_ptr<StatusIcon>, std::less<>> status_icons_;
  TrayRegistry trays_;
};

// The handle of one window, by label: queries wait for the main thread,
// changes are queued to it.
std::shared_ptr<Window> window_handle(GtkShell& shell, std::string label);

// Builds the GTK window and its web view (main thread).
Result<std::unique_ptr<WebViewWindow>> create_window(GtkShell& shell, WebKitWebContext* context,
                                                     const WindowConfig& config);

// Registers the "velko" scheme and the download signal on the web context.
void setup_web_context(GtkShell& shell, WebKitWebContext* context);

void toggle_maximize_window(GtkWindow* window);

// Delivers "theme changed" to every window when the desktop's theme changes.
void watch_theme(GtkShell& shell);

// Builds the GtkStatusIcon and its menu (main thread).
Result<std::unique_ptr<StatusIcon>> create_status_icon(GtkShell& shell, const TrayIconConfig& config);
// The handle of one status-bar icon, by id: changes are queued to the main thread.
std::shared_ptr<TrayIcon> status_icon_handle(GtkShell& shell, std::string id);
// Decodes PNG bytes with GdkPixbuf (any thread).
Result<Image> decode_png_image(std::span<const std::uint8_t> png);

std::vector<Monitor> list_monitors();
Monitor to_monitor(GdkMonitor* monitor);

}  // namespace quillet_lib::shell::gtk
