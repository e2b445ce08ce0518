// What a window system has to provide for the shell core: the primitives of
// one desktop (native windows with their web view, monitors, the pointer,
// status-bar icons, the main loop, ending and restarting the process). The
// core (shell/shell_core.hpp) builds everything else on top of them once, so
// the GTK shell and the fake shell differ only here.
//
// Threads: every call except `note`, `is_current`, `post` and `post_after` is
// made on the main thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/event_bus.hpp"
#include "shell/main_thread.hpp"
#include "shell/tray.hpp"
#include "shell/window_types.hpp"
#include "support/result.hpp"

namespace quillet_lib::shell {

// One native window and its web view.
class NativeWindow {
 public:
  virtual ~NativeWindow() = default;

  virtual bool is_visible() = 0;
  virtual bool is_minimized() = 0;
  virtual bool is_maximized() = 0;
  virtual bool is_focused() = 0;
  virtual double scale_factor() = 0;
  virtual PhysicalSize inner_size() = 0;
  virtual PhysicalSize outer_size() = 0;
  // Where the window is; none where the desktop does not tell a client where
  // its windows are (Wayland), and there a new position is not taken either.
  virtual std::optional<PhysicalPosition> inner_position() = 0;
  virtual std::optional<PhysicalPosition> outer_position() = 0;
  virtual std::string title() = 0;
  virtual Theme theme() = 0;
  virtual std::string url() = 0;
  virtual Result<std::optional<Monitor>> current_monitor() = 0;

  virtual void set_inner_size(LogicalSize size) = 0;
  virtual void set_outer_position(LogicalPosition position) = 0;
  virtual void unminimize() = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void set_focus() = 0;
  virtual void toggle_maximize() = 0;
  virtual void start_dragging() = 0;
  virtual void set_zoom(double factor) = 0;
  virtual void eval(const std::string& script) = 0;
  // `url` is absolute and valid.
  virtual void navigate(const std::string& url) = 0;
  // Raises the window as part of bringing the application forward.
  virtual void present() = 0;
  // Hands one event to the page load it names.
  virtual void deliver(const PageDelivery& delivery) = 0;
};

// One status-bar icon.
class NativeTray {
 public:
  virtual ~NativeTray() = default;
  // `image` has passed check_image.
  virtual Status set_icon(const Image& image) = 0;
  virtual void set_icon_as_template(bool is_template) = 0;
  virtual void set_visible(bool visible) = 0;
};

struct MonitorList {
  std::vector<Monitor> monitors;
  std::optional<std::size_t> primary;  // index into `monitors`, when the desktop names one
};

// What a window is built with, beyond its configuration.
struct NativeWindowSpec {
  std::string url;                   // absolute and valid
  std::vector<std::string> scripts;  // every page of the window runs these first, in order
};

class Platform : public MainThread {
 public:
  // Told of every change asked of the shell as a short text ("show main",
  // "set_inner_size main 960x640"), on the asking thread, before the change
  // is carried to the main thread. The fake records them.
  virtual void note(std::string_view change) { (void)change; }
  // False once the main loop has ended for good.
  virtual bool loop_running() const = 0;
  // A timer of the main loop: queues `task` for the main thread once `delay`
  // has passed. Fails when the loop no longer runs; a task that never runs is
  // destroyed without being called.
  virtual Status post_after(std::chrono::milliseconds delay, std::function<void()> task) = 0;

  virtual Result<std::unique_ptr<NativeWindow>> create_window(const WindowConfig& config,
                                                              const NativeWindowSpec& spec) = 0;
  virtual Result<MonitorList> monitors() = 0;
  virtual Result<PhysicalPosition> pointer_position() = 0;
  // `config.icon`, when set, has passed check_image.
  virtual Result<std::unique_ptr<NativeTray>> create_tray(const TrayIconConfig& config) = 0;
  // Whether a status area shows the icons now. The backend calls
  // ShellCore::on_status_area_changed whenever that may have changed.
  virtual bool has_status_area() = 0;
  // Ends the desktop's start-up feedback for this process (the busy pointer
  // or launch animation of the desktop entry) when it shows no window.
  virtual void end_startup_feedback() {}
  // The activation token that the next window brought forward hands to the
  // desktop; nullopt clears it. On the main thread.
  virtual void set_activation_token(const std::optional<std::string>& token) { (void)token; }
  virtual Result<std::filesystem::path> package_dir() = 0;

  // Ends the main loop after an exit request; the exit run event follows
  // (ShellCore::finish_exit).
  virtual void end_loop() = 0;
  // Starts the running executable again and ends this process.
  [[noreturn]] virtual void restart_process() = 0;
};

}  // namespace quillet_lib::shell
