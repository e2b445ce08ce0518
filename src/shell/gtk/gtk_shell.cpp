#include <glib-unix.h>

#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include <fmt/format.h>

#include "logging/logging.hpp"
#include "shell/gtk/gtk_internal.hpp"
#include "shell/page_scripts.hpp"

namespace quillet_lib::shell::gtk {
namespace {

struct Task {
  std::function<void()> run;
};

gboolean run_task(gpointer data) {
  static_cast<Task*>(data)->run();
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
  GBytes* bytes = g_bytes_new_static(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(icon.width), int(icon.height),
                                                int(icon.width) * 4);
  g_bytes_unref(bytes);
  gtk_window_set_default_icon(pixbuf);
  g_object_unref(pixbuf);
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

std::vector<Monitor> list_monitors() {
  std::vector<Monitor> out;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return out;
  const int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    if (GdkMonitor* m = gdk_display_get_monitor(display, i)) out.push_back(to_monitor(m));
  }
  return out;
}

GtkShell::GtkShell(Builder builder, AppContext context)
    : runtime_(std::move(builder), std::move(context)), main_id_(std::this_thread::get_id()) {}

GtkShell::~GtkShell() = default;

Status GtkShell::init() {
  if (!gtk_init_check(nullptr, nullptr)) return err("failed to initialize GTK: cannot open display");
  g_set_prgname(runtime_.context().config.identifier.c_str());
  g_set_application_name(runtime_.context().package_info.name.c_str());
  set_default_icon(runtime_.context().default_window_icon);
  if (auto program = current_program()) program_ = std::move(program).value();
  web_context_ = webkit_web_context_get_default();
  reply_context_ = jsc_context_new();
  setup_web_context(*this, web_context_);
  watch_theme(*this);
  return runtime_.init_plugins(*this);
}

Status GtkShell::post(std::function<void()> task) {
  if (loop_ended_.load()) return err(LOOP_GONE);
  g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new Task{std::move(task)}, drop_task);
  return {};
}

Status GtkShell::run_on_main_thread(std::function<void()> task) {
  return run_on_main(*this, std::move(task));
}

void GtkShell::run(RunEventCallback callback) {
  runtime_.set_run_event_callback(std::move(callback));
  g_unix_signal_add(SIGTERM, on_signal, this);
  g_unix_signal_add(SIGINT, on_signal, this);
  g_unix_signal_add(SIGHUP, on_signal, this);
  // The loop is ready once it dispatches: then the setup step, then "ready".
  (void)post([this] {
    runtime_.run_setup(*this);
    RunEvent ready;
    ready.kind = RunEventKind::Ready;
    runtime_.deliver_run_event(*this, ready);
  });
  loop_running_ = true;
  gtk_main();
  loop_running_ = false;
  loop_ended_ = true;
  finish();
}

void GtkShell::request_exit(std::optional<int> code) {
  if (!is_current()) {
    (void)post([this, code] { request_exit(code); });
    return;
  }
  if (exit_requested_) return;
  exit_requested_ = true;
  runtime_.request_exit_code(code.value_or(0));
  RunEvent requested;
  requested.kind = RunEventKind::ExitRequested;
  requested.code = code;
  runtime_.deliver_run_event(*this, requested);
  gtk_main_quit();
}

void GtkShell::exit(int code) {
  request_exit(code);
}

void GtkShell::release_windows() {
  shutting_down_ = true;
  auto windows = std::move(windows_);
  windows_.clear();
  for (auto& [label, w] : windows) {
    runtime_.events().forget_pages(label);
    gtk_widget_destroy(GTK_WIDGET(w->window));
  }
}

void GtkShell::finish() {
  RunEvent final_event;
  final_event.kind = RunEventKind::Exit;
  runtime_.deliver_run_event(*this, final_event);
  release_windows();
  if (restart_pending_.load()) {
    relaunch(program_);
    std::exit(0);
  }
  std::exit(runtime_.exit_code());
}

void GtkShell::restart() {
  if (is_current()) {
    logging::debug(TARGET, "restart triggered on the main thread");
    // This may run inside a web view's own callback (a page's command), so
    // the windows are only taken off the screen; the process ends right after.
    shutting_down_ = true;
    for (auto& [label, w] : windows_) gtk_widget_hide(GTK_WIDGET(w->window));
    relaunch(program_);
    std::exit(0);
  }
  logging::debug(TARGET, "restart triggered from a separate thread");
  restart_pending_ = true;
  request_exit(0);
  // The main thread ends the process after the final exit event.
  for (;;) pause();
}

Result<std::filesystem::path> GtkShell::resource_dir() {
  if (!program_) return err("the running executable is unknown");
  return program_->executable.parent_path();
}

// --- events ----------------------------------------------------------------

void GtkShell::deliver(const std::vector<PageDelivery>& deliveries) {
  for (const auto& d : deliveries) {
    WebViewWindow* w = find(d.window_label);
    if (!w) continue;
    const std::string script = d.script();
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), gssize(script.size()), BRIDGE_WORLD, nullptr, nullptr,
                                        nullptr, nullptr);
  }
}

Status GtkShell::emit(std::string_view event, const json::Json& payload) {
  if (loop_ended_.load()) return err(LOOP_GONE);
  auto deliveries = runtime_.events().dispatch(event, payload);
  return run_on_main_thread([this, d = std::move(deliveries)] { deliver(d); });
}

Status GtkShell::emit_to(std::string_view window_label, std::string_view event, const json::Json& payload) {
  if (loop_ended_.load()) return err(LOOP_GONE);
  auto deliveries = runtime_.events().dispatch(event, payload, std::string(window_label));
  return run_on_main_thread([this, d = std::move(deliveries)] { deliver(d); });
}

std::uint64_t GtkShell::listen(std::string event, EventCallback callback) {
  return runtime_.events().listen(std::move(event), std::move(callback));
}

void GtkShell::unlisten(std::uint64_t id) {
  runtime_.events().unlisten(id);
}

// --- windows -----------------------------------------------------------------

WebViewWindow* GtkShell::find(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

std::shared_ptr<Window> GtkShell::get_window(std::string_view label) {
  auto exists =
      query_on_main<bool>(*this, [this, l = std::string(label)]() -> Result<bool> { return find(l) != nullptr; });
  if (!exists || !*exists) return nullptr;
  return window_handle(*this, std::string(label));
}

std::vector<std::shared_ptr<Window>> GtkShell::windows() {
  auto labels = query_on_main<std::vector<std::string>>(*this, [this]() -> Result<std::vector<std::string>> {
    std::vector<std::string> out;
    for (const auto& [label, w] : windows_) out.push_back(label);
    return out;
  });
  std::vector<std::shared_ptr<Window>> out;
  if (labels) {
    for (auto& l : *labels) out.push_back(window_handle(*this, l));
  }
  return out;
}

Result<std::string> GtkShell::build_on_main(WindowConfig config) {
  if (shutting_down_) return err(LOOP_GONE);
  if (find(config.label)) return err(fmt::format("a window with label `{}` already exists", config.label));
  auto w = create_window(*this, web_context_, config);
  if (!w) return Error{w.error()};
  const std::string label = config.label;
  windows_.emplace(label, std::move(w).value());
  return label;
}

Result<std::shared_ptr<Window>> GtkShell::build_window(WindowConfig config) {
  auto built = query_on_main<std::string>(
      *this, [this, config = std::move(config)]() mutable -> Result<std::string> { return build_on_main(config); });
  if (!built) return Error{built.error()};
  return window_handle(*this, *built);
}

void GtkShell::window_event(WebViewWindow& w, WindowEvent event) {
  if (shutting_down_) return;
  auto handle = window_handle(*this, w.label);
  runtime_.deliver_window_event(*this, *handle, event);
}

void GtkShell::window_destroyed(const std::string& label) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return;  // released by the shell itself
  auto w = std::move(it->second);
  windows_.erase(it);
  runtime_.events().forget_pages(label);
  if (shutting_down_) return;
  auto handle = window_handle(*this, label);
  WindowEvent destroyed;
  destroyed.kind = WindowEventKind::Destroyed;
  runtime_.deliver_window_event(*this, *handle, destroyed);
  // The last window closed by the user asks the application to end.
  if (windows_.empty()) request_exit(std::nullopt);
}

// --- the desktop ---------------------------------------------------------------

Result<std::vector<Monitor>> GtkShell::available_monitors() {
  return query_on_main<std::vector<Monitor>>(*this, []() -> Result<std::vector<Monitor>> {
    if (!gdk_display_get_default()) return err("no display");
    return list_monitors();
  });
}

Result<std::optional<Monitor>> GtkShell::primary_monitor() {
  return query_on_main<std::optional<Monitor>>(*this, []() -> Result<std::optional<Monitor>> {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return err("no display");
    GdkMonitor* m = gdk_display_get_primary_monitor(display);
    if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
    if (!m) return std::optional<Monitor>();
    return std::optional<Monitor>(to_monitor(m));
  });
}

Result<PhysicalPosition> GtkShell::cursor_position() {
  return query_on_main<PhysicalPosition>(*this, []() -> Result<PhysicalPosition> {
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
  });
}

Status GtkShell::show_app() {
  return change_on_main(*this, [this]() -> Status {
    for (auto& [label, w] : windows_) {
      if (gtk_widget_get_visible(GTK_WIDGET(w->window))) gtk_window_present(w->window);
    }
    return {};
  });
}

// --- entry points ----------------------------------------------------------------

Result<std::unique_ptr<GtkShell>> build(Builder builder, AppContext context) {
  auto shell = std::make_unique<GtkShell>(std::move(builder), std::move(context));
  if (auto s = shell->init(); !s) return Error{s.error()};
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
  if (!shell) return Error{shell.error()};
  run(std::move(*shell), std::move(callback));
}

}  // namespace quillet_lib::shell::gtk
