// The launcher's modules talk to the window shell only through this handle, so
// that they run against the GTK/WebKitGTK shell in the product and against a
// fake shell in tests.
//
// Threads: every call may be made from any thread. Window queries made off the
// main thread wait for the main thread's answer; window changes made off it are
// queued to the main thread and not waited for (their result then only says
// whether they could be queued).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "context/launcher_config.hpp"
#include "shell/async_runtime.hpp"
#include "shell/events.hpp"
#include "shell/tray.hpp"
#include "shell/window_types.hpp"
#include "support/json_write.hpp"
#include "support/result.hpp"

namespace quillet_lib::shell {

// One web-view window. The handle stays valid after the window is gone; its
// calls then fail with "window not found".
class Window {
 public:
  virtual ~Window() = default;

  virtual const std::string& label() const = 0;

  // Queries.
  virtual Result<bool> is_visible() = 0;
  virtual Result<bool> is_minimized() = 0;
  virtual Result<bool> is_maximized() = 0;
  virtual Result<bool> is_focused() = 0;
  virtual Result<bool> is_decorated() = 0;
  virtual Result<bool> is_resizable() = 0;
  virtual Result<double> scale_factor() = 0;
  virtual Result<PhysicalSize> inner_size() = 0;
  virtual Result<PhysicalSize> outer_size() = 0;
  // None where the desktop does not tell where windows are (Wayland); there
  // set_outer_position() changes nothing either.
  virtual Result<std::optional<PhysicalPosition>> inner_position() = 0;
  virtual Result<std::optional<PhysicalPosition>> outer_position() = 0;
  virtual Result<std::string> title() = 0;
  virtual Result<Theme> theme() = 0;
  virtual Result<std::string> url() = 0;
  // The monitor the window is on, if any.
  virtual Result<std::optional<Monitor>> current_monitor() = 0;

  // Changes.
  virtual Status set_inner_size(LogicalSize size) = 0;
  virtual Status set_outer_position(LogicalPosition position) = 0;
  virtual Status unminimize() = 0;
  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status set_focus() = 0;
  virtual Status toggle_maximize() = 0;
  // Moves the window with the pointer, from the press that is in progress.
  virtual Status start_dragging() = 0;
  virtual Status set_zoom(double factor) = 0;
  virtual Status eval(std::string_view script) = 0;
  virtual Status navigate(std::string_view url) = 0;
};

using EventCallback = std::function<void(std::string_view event, const json::Json& payload)>;

// The handle carries no application state. What the launcher keeps for its
// whole life lives in the module that owns it, as a module global behind a
// lock (startup's STATUS, api_bridge's SERVER, the bundle store under
// BUNDLE_OP, ...); status-bar icons are kept by the shell until the
// application ends (tray_by_id).
class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Sends an event with a JSON payload to every page. Fails, for example,
  // while the application is shutting down.
  virtual Status emit(std::string_view event, const json::Json& payload) = 0;
  // Sends an event to the pages of one window (and to in-process listeners).
  virtual Status emit_to(std::string_view window_label, std::string_view event, const json::Json& payload) = 0;

  // In-process listeners of events emitted by the launcher or by pages.
  virtual std::uint64_t listen(std::string event, EventCallback callback) = 0;
  virtual void unlisten(std::uint64_t id) = 0;

  virtual std::shared_ptr<Window> get_window(std::string_view label) = 0;
  virtual std::vector<std::shared_ptr<Window>> windows() = 0;
  // Builds a web-view window; fails when one with that label exists.
  virtual Result<std::shared_ptr<Window>> build_window(WindowConfig config) = 0;

  virtual Result<std::vector<Monitor>> available_monitors() = 0;
  virtual Result<std::optional<Monitor>> primary_monitor() = 0;
  virtual Result<PhysicalPosition> cursor_position() = 0;
  // Brings the application as a whole forward.
  virtual Status show_app() = 0;
  // The desktop's activation token for the next window brought forward (a
  // later launch's, say), so that the desktop raises and focuses it; nullopt
  // clears it. Queued on the main thread in order with the changes asked
  // after it, as a window's own changes are.
  virtual Status lend_activation_token(std::optional<std::string> token) = 0;

  // Runs `task` on the main thread: at once when called there, else queued.
  virtual Status run_on_main_thread(std::function<void()> task) = 0;
  // Runs `task` on the main thread once `delay` has passed, on a timer of the
  // main loop (no thread waits meanwhile). A task that the ending application
  // never runs is destroyed without being called.
  virtual Status run_on_main_thread_after(std::chrono::milliseconds delay, std::function<void()> task) = 0;
  virtual AsyncRuntime& async_runtime() = 0;

  // Asks the application to end with `code`: the exit-requested and exit run
  // events follow, then the process ends.
  virtual void exit(int code) = 0;
  // Starts the running executable again with the same arguments and ends this
  // process with status 0, without the exit run events when called on the main
  // thread; from another thread the loop is ended first. Never returns.
  [[noreturn]] virtual void restart() = 0;

  // Status-bar icons (shell/tray.hpp). Building runs on the main thread (a
  // call from another thread waits for it) and fails when an icon with that id
  // exists; an icon stays until the application ends.
  virtual Result<std::shared_ptr<TrayIcon>> build_tray_icon(TrayIconConfig config) = 0;
  // The icon built with `id`, or nothing.
  virtual std::shared_ptr<TrayIcon> tray_by_id(std::string_view id) = 0;
  // Whether the desktop has a status area that shows the application's icons
  // now. Where it has none, an icon is built all the same but nobody sees it.
  // The builder's status-area handler hears of every change.
  virtual bool status_area_available() = 0;
  // Ends the desktop's start-up feedback for this process, for a process
  // that ends without showing a window. On the main thread.
  virtual void end_startup_feedback() {}
  // Decodes a PNG file's bytes into an image, on the calling thread.
  virtual Result<Image> decode_png(std::span<const std::uint8_t> png) = 0;

  // The folder of the application package (the executable's folder).
  virtual Result<std::filesystem::path> resource_dir() = 0;
  virtual const LauncherConfig& config() const = 0;
  virtual const PackageMetadata& package_info() const = 0;
};

}  // namespace quillet_lib::shell
