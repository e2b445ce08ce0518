#include <glib-unix.h>
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "logging/logging.hpp"
#include "shell/gtk/gtk_internal.hpp"
#include "shell/page_scripts.hpp"
#include "shell/restart.hpp"
#include "support/child_env.hpp"

namespace quillet_lib::shell::gtk {
namespace {

struct Task;

}  // namespace

// The tasks handed to the main loop and not yet run. Once the loop has ended
// none is taken any more, and those still queued are dropped: a thread that
// waits for one's answer then hears that the loop is gone instead of waiting
// for ever (and keeping the exit waiting for it).
struct GtkShell::QueuedTasks {
  std::mutex mutex;
  bool closed = false;
  std::map<Task*, guint> sources;
};

namespace {

struct Task {
  std::function<void()> run;
  std::mutex* mutex;
  std::map<Task*, guint>* sources;
};

gboolean run_task(gpointer data) {
  auto* task = static_cast<Task*>(data);
  {
    std::lock_guard lock(*task->mutex);
    task->sources->erase(task);
  }
  task->run();
  return G_SOURCE_REMOVE;
}

void drop_task(gpointer data) {
  delete static_cast<Task*>(data);
}

gboolean on_signal(gpointer data) {
  // A request from the desktop session or the terminal: exit requested, no code.
  static_cast<GtkShell*>(data)->request_exit(std::nullopt);
  return G_SOURCE_CONTINUE;
}

// The window icon for windows without one of their own.
void set_default_icon(const Icon& icon) {
  if (icon.rgba.size() != std::size_t(icon.width) * icon.height * 4 || icon.width == 0) return;
  g_autoptr(GBytes) bytes = g_bytes_new_static(icon.rgba.data(), icon.rgba.size());
  g_autoptr(GdkPixbuf) pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(icon.width),
                                                          int(icon.height), int(icon.width) * 4);
  gtk_window_set_default_icon(pixbuf);
}

// The package's GIO module makes GIO's proxy resolver send every loopback
// address directly and leave every other to the system's proxy settings.
// WebKit resolves the web view's proxies in its network process, which reads
// GIO modules from the environment it inherits; so the module's folder goes
// into GIO_EXTRA_MODULES before GTK starts GIO or WebKit starts that process.
// Without it a proxy named by the environment or the desktop, with no
// exception for loopback, would be asked for the local server's page and
// could never reach it. The setting is the launcher's alone: the local
// server and every other program it starts get the user's own. Runs before
// any other thread of the shell exists, as it changes the environment.
void send_loopback_direct(const std::filesystem::path& package_dir) {
  const std::filesystem::path modules = package_dir / "gio-modules";
  std::error_code ec;
  if (!std::filesystem::exists(modules / "libquillet-loopback-direct.so", ec)) return;
  std::string value = modules.string();
  if (const char* current = std::getenv("GIO_EXTRA_MODULES"); current != nullptr && *current != '\0') {
    // The user's own setting may name the folder already.
    g_auto(GStrv) folders = g_strsplit(current, G_SEARCHPATH_SEPARATOR_S, -1);
    if (g_strv_contains(folders, value.c_str())) return;
    value += G_SEARCHPATH_SEPARATOR_S;
    value += current;
  }
  set_env_for_launcher_only("GIO_EXTRA_MODULES", value);
}

}  // namespace

Monitor to_monitor(GdkMonitor* monitor) {
  GdkRectangle geometry;
  GdkRectangle work;
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &work);
  const int scale = gdk_monitor_get_scale_factor(monitor);
  Monitor m;
  if (const char* model = gdk_monitor_get_model(monitor)) m.name = model;
  m.position = {geometry.x * scale, geometry.y * scale};
  m.size = {std::uint32_t(geometry.width * scale), std::uint32_t(geometry.height * scale)};
  m.work_area_position = {work.x * scale, work.y * scale};
  m.work_area_size = {std::uint32_t(work.width * scale), std::uint32_t(work.height * scale)};
  m.scale_factor = scale;
  return m;
}

GtkShell::GtkShell(Builder builder, AppContext context)
    : ShellCore(std::move(builder), std::move(context), *this),
      main_id_(std::this_thread::get_id()),
      queued_(std::make_unique<QueuedTasks>()) {}

GtkShell::~GtkShell() {
  drop_queued();
}

Status GtkShell::init() {
  if (auto program = current_program()) program_ = std::move(program).value();
  if (program_) send_loopback_direct(program_->executable.parent_path());
  // The token a Wayland desktop started us with, for the first window brought
  // forward; taken out of the environment so that no process started from
  // here (the local server, a restarted launcher) spends it. GTK does the
  // same with DESKTOP_STARTUP_ID, the X11 start-up id.
  if (const char* token = std::getenv("XDG_ACTIVATION_TOKEN"); token != nullptr && *token != '\0') {
    launch_token_ = token;
  }
  unsetenv("XDG_ACTIVATION_TOKEN");
  // The plug-ins first: the log opens, and a second launch hands itself over
  // to the running instance and ends here. Neither needs a display, so a
  // launch from a shell without one (over SSH, say) still reaches the
  // running instance; only a first instance goes on to open one.
  if (auto plugins = init_plugins(); !plugins) return plugins;
  prepare_session_bus();
  if (!open_display()) return err("failed to initialize GTK: cannot open display");
  // The window's WM class (both its parts) and its Wayland app id are the
  // identifier, as are the installed desktop entry's name and StartupWMClass:
  // that is how the desktop ties the window to the entry and its icon.
  g_set_prgname(config().identifier.c_str());
  gdk_set_program_class(config().identifier.c_str());
  g_set_application_name(package_info().name.c_str());
  set_default_icon(context().default_window_icon);
  web_context_ = webkit_web_context_get_default();
  setup_web_context(*this, web_context_);
  watch_theme(*this);
  return {};
}

bool GtkShell::open_display() {
  if (gdk_display_get_default() != nullptr) return true;
  if (!gtk_init_check(nullptr, nullptr)) return false;
#ifdef GDK_WINDOWING_WAYLAND
  if (GDK_IS_WAYLAND_DISPLAY(gdk_display_get_default())) activation_token_ = std::move(launch_token_);
#endif
  return true;
}

Status GtkShell::queue(std::optional<std::chrono::milliseconds> delay, std::function<void()> task) {
  std::lock_guard lock(queued_->mutex);
  if (queued_->closed) return err(LOOP_GONE);
  auto* t = new Task{std::move(task), &queued_->mutex, &queued_->sources};
  guint id = 0;
  if (delay) {
    const auto ms = static_cast<guint>(std::max<std::chrono::milliseconds::rep>(0, delay->count()));
    id = g_timeout_add_full(G_PRIORITY_DEFAULT, ms, run_task, t, drop_task);
  } else {
    id = g_idle_add_full(G_PRIORITY_DEFAULT, run_task, t, drop_task);
  }
  queued_->sources.emplace(t, id);
  return {};
}

void GtkShell::drop_queued() {
  std::map<Task*, guint> left;
  {
    std::lock_guard lock(queued_->mutex);
    queued_->closed = true;
    left.swap(queued_->sources);
  }
  for (const auto& [task, id] : left) g_source_remove(id);
}

Status GtkShell::post(std::function<void()> task) {
  return queue(std::nullopt, std::move(task));
}

Status GtkShell::post_after(std::chrono::milliseconds delay, std::function<void()> task) {
  return queue(delay, std::move(task));
}

void GtkShell::run(RunEventCallback callback) {
  set_run_event_callback(std::move(callback));
  g_unix_signal_add(SIGTERM, on_signal, this);
  g_unix_signal_add(SIGINT, on_signal, this);
  g_unix_signal_add(SIGHUP, on_signal, this);
  // The loop is ready once it dispatches: then the setup step, then "ready".
  (void)post([this] { start_app(); });
  loop_running_ = true;
  gtk_main();
  loop_running_ = false;
  loop_ended_ = true;
  drop_queued();
  finish();
}

void GtkShell::close_windows() {
  for (auto& native : release_windows()) {
    gtk_widget_destroy(GTK_WIDGET(static_cast<WebViewWindow&>(*native).window));
  }
}

void GtkShell::finish() {
  finish_exit();
  close_windows();
  // No worker may still be using the application while the process ends.
  async_runtime().stop_workers();
  if (restart_pending_.load()) {
    relaunch(program_);
    std::exit(0);
  }
  std::exit(exit_code());
}

void GtkShell::restart_process() {
  if (is_current()) {
    logging::debug(TARGET, "restart triggered on the main thread");
    // This may run inside a web view's own callback (a page's command), so
    // the windows are only taken off the screen; the process ends right after.
    begin_shutdown();
    for (const auto& label : window_labels()) gtk_widget_hide(GTK_WIDGET(find(label)->window));
    async_runtime().stop_workers();
    relaunch(program_);
    std::exit(0);
  }
  logging::debug(TARGET, "restart triggered from a separate thread");
  restart_pending_ = true;
  request_exit(0);
  // The main thread ends the process after the final exit event.
  for (;;) pause();
}

Result<std::filesystem::path> GtkShell::package_dir() {
  if (!program_) return err("the running executable is unknown");
  return program_->executable.parent_path();
}

// --- the desktop ---------------------------------------------------------------

Result<std::unique_ptr<NativeWindow>> GtkShell::create_window(const WindowConfig& config,
                                                              const NativeWindowSpec& spec) {
  auto w = gtk::create_window(*this, web_context_, config, spec);
  if (!w) return w.error();
  return std::unique_ptr<NativeWindow>(std::move(w).value());
}

Result<MonitorList> GtkShell::monitors() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return err("no display");
  MonitorList out;
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  const int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    if (!m) continue;
    if (m == primary) out.primary = out.monitors.size();
    out.monitors.push_back(to_monitor(m));
  }
  return out;
}

Result<PhysicalPosition> GtkShell::pointer_position() {
  GdkDisplay* display = gdk_display_get_default();
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return err("no pointer");
  int x = 0;
  int y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  GdkMonitor* m = gdk_display_get_monitor_at_point(display, x, y);
  const int scale = m ? gdk_monitor_get_scale_factor(m) : 1;
  return PhysicalPosition{x * scale, y * scale};
}

Result<std::unique_ptr<NativeTray>> GtkShell::create_tray(const TrayIconConfig& config) {
  auto s = create_status_icon(*this, config);
  if (!s) return s.error();
  return std::unique_ptr<NativeTray>(std::move(s).value());
}

bool GtkShell::has_status_area() {
  return status_area_present();
}

// GTK ends the feedback when it maps the first window; a launch that ends
// without one ends it here, and sends that before the connection closes.
void GtkShell::end_startup_feedback() {
  // A second launch hands itself over before it opens a display; where it
  // can open one, it does so now only to end the desktop's feedback.
  if (!open_display()) return;
  GdkDisplay* display = gdk_display_get_default();
  if (auto token = take_activation_token()) gdk_notify_startup_complete_with_id(token->c_str());
  gdk_notify_startup_complete();
  gdk_display_flush(display);
}

// --- entry points ----------------------------------------------------------------

Result<std::unique_ptr<GtkShell>> build(Builder builder, AppContext context) {
  auto shell = std::make_unique<GtkShell>(std::move(builder), std::move(context));
  if (auto s = shell->init(); !s) return s.error();
  return shell;
}

AppHandle& handle(GtkShell& shell) {
  return shell;
}

void run(std::unique_ptr<GtkShell> shell, RunEventCallback callback) {
  // The shell lives until the process ends.
  shell.release()->run(std::move(callback));
}

Error build_and_run(Builder builder, AppContext context, RunEventCallback callback) {
  auto shell = build(std::move(builder), std::move(context));
  if (!shell) return shell.error();
  run(std::move(*shell), std::move(callback));
}

}  // namespace quillet_lib::shell::gtk
