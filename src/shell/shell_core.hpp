// The shell's core, written once for every window system: the application
// handle (windows and status-bar icons by name, their handles, events to pages
// and listeners, main-thread marshalling, the worker runtime, exit) and what
// the desktop reports back (window, tray, download and run events, page
// calls). Page calls, plug-ins and the application's handlers run through its
// CallPipeline (call_pipeline.hpp). A backend supplies only the primitives of
// shell/platform.hpp.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/app_context.hpp"
#include "shell/app_handle.hpp"
#include "shell/async_runtime.hpp"
#include "shell/builder.hpp"
#include "shell/call_pipeline.hpp"
#include "shell/platform.hpp"

namespace quillet_lib::shell {

inline constexpr const char* WINDOW_NOT_FOUND = "window not found";

class ShellCore : public AppHandle {
 public:
  // `platform` outlives the core's use of it; it may be constructed later
  // than the core (a backend that derives from both).
  ShellCore(Builder builder, AppContext context, Platform& platform);
  ~ShellCore() override;
  ShellCore(const ShellCore&) = delete;
  ShellCore& operator=(const ShellCore&) = delete;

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
  Status lend_activation_token(std::optional<std::string> token) override;
  Status run_on_main_thread(std::function<void()> task) override;
  Status run_on_main_thread_after(std::chrono::milliseconds delay, std::function<void()> task) override;
  AsyncRuntime& async_runtime() override { return async_; }
  void exit(int code) override;
  [[noreturn]] void restart() override;
  Result<std::shared_ptr<TrayIcon>> build_tray_icon(TrayIconConfig config) override;
  std::shared_ptr<TrayIcon> tray_by_id(std::string_view id) override { return trays_.find(id); }
  bool status_area_available() override;
  void end_startup_feedback() override { platform_.end_startup_feedback(); }
  Result<Image> decode_png(std::span<const std::uint8_t> png) override;
  Result<std::filesystem::path> resource_dir() override { return platform_.package_dir(); }
  const LauncherConfig& config() const override { return pipeline_.context().config; }
  const PackageMetadata& package_info() const override { return pipeline_.context().package_info; }

  // --- for the backends and tests ---
  const AppContext& context() const { return pipeline_.context(); }
  const std::string& invoke_key() const { return pipeline_.invoke_key(); }
  // Events to pages and in-process listeners, and the pages' listeners.
  EventBus& events() { return pipeline_.events(); }
  void set_run_event_callback(RunEventCallback callback) { pipeline_.set_run_event_callback(std::move(callback)); }
  // The status the process ends with: the code of the requested exit, else 0.
  int exit_code() const { return exit_code_.load(); }

  // --- the application's life (main thread) ---
  // Initialises the plug-ins in registration order (on the calling thread).
  Status init_plugins() { return pipeline_.init_plugins(*this); }
  // The setup step, then the ready run event.
  void start_app();
  // An exit with `code`, or one the desktop asked for (no code): the workers
  // are asked to stop at once; then, once, the exit-requested run event, and
  // the platform ends its loop. Any thread.
  void request_exit(std::optional<int> code);
  // The final exit run event, after the loop ended.
  void finish_exit();
  // From now on windows and icons report nothing and no more are built; the
  // windows leave the registry (their pages' listeners end) and are returned
  // for the platform to take down.
  std::vector<std::unique_ptr<NativeWindow>> release_windows();
  // Stops window and tray events without releasing anything (a restart that
  // ends the process from inside a callback).
  void begin_shutdown() { shutting_down_ = true; }
  bool shutting_down() const { return shutting_down_; }

  // --- what the desktop reports (main thread) ---
  NativeWindow* native_window(std::string_view label);
  NativeTray* native_tray(std::string_view id);
  std::vector<std::string> window_labels() const;
  void on_window_event(const std::string& label, WindowEvent& event);
  // The user asks to close the window: true when no handler kept it open.
  bool on_close_requested(const std::string& label);
  // The native window is gone: it leaves the registry, its pages' listeners
  // end, the handler hears "destroyed"; the last window gone ends the application.
  void on_window_destroyed(const std::string& label);
  // The window shows a new page load; listeners of the others end.
  void on_page_loaded(const std::string& label, std::string_view page_token = {});
  void on_page_call(const std::string& label, PageCall call, Responder respond);
  // A download the page of the window starts: where it goes, and whether the
  // window's download callback lets it go on.
  struct DownloadDecision {
    std::filesystem::path destination;
    bool allowed = false;
  };
  DownloadDecision on_download_requested(const std::string& label, const std::string& url,
                                         std::string_view suggested_name);
  void on_download_finished(const std::string& label, const std::string& url, bool success);
  void on_menu_event(const std::string& item_id);
  void on_tray_icon_event(const TrayIconEvent& event);
  // Whether a status area shows the icons may have changed: a change is
  // passed to the builder's status-area handler.
  void on_status_area_changed();
  void deliver_run_event(const RunEvent& event) { pipeline_.deliver_run_event(*this, event); }

 private:
  class CoreWindow;
  class CoreTray;

  struct WindowEntry {
    bool resizable = true;
    bool decorated = true;
    DownloadHandler on_download;
    std::unique_ptr<NativeWindow> native;
  };

  WindowEntry* entry(std::string_view label);
  std::shared_ptr<Window> handle(std::string label);
  Status send(std::vector<PageDelivery> deliveries);

  CallPipeline pipeline_;
  AsyncRuntime async_;
  std::atomic<int> exit_code_{0};  // set once, by the first exit request
  Platform& platform_;
  // Main-thread state.
  std::map<std::string, WindowEntry, std::less<>> windows_;
  std::map<std::string, std::unique_ptr<NativeTray>, std::less<>> tray_natives_;
  bool exit_requested_ = false;
  bool shutting_down_ = false;
  std::optional<bool> status_area_;  // as last known, once an icon is built
  TrayRegistry trays_;
};

}  // namespace quillet_lib::shell
