#include "lib.hpp"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "api_bridge/api_bridge.hpp"
#include "app_updater/app_updater.hpp"
#include "bundle_manager/acquire.hpp"
#include "bundle_manager/store.hpp"
#include "context/app_context.hpp"
#include "logging/logging.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/plugins/plugins.hpp"
#include "startup/boot.hpp"
#include "startup/foreground.hpp"
#include "startup/status.hpp"
#include "support/stack_thread.hpp"
#include "tray/tray.hpp"
#include "windows/windows.hpp"

namespace quillet_lib {
namespace {

constexpr std::size_t CONTEXT_STACK_SIZE = 8 * 1024 * 1024;

extern "C" void end_at_once(int) {
  _exit(0);
}

// Until the window shell's loop takes these signals over (it then treats each
// as an exit request), a request to end (the session logging out, a
// terminal's hang-up or Ctrl-C) ends the process at once and successfully:
// no window is shown and no server is started before the loop runs, so
// there is nothing to save or stop.
void end_at_once_on_exit_signals() {
  struct sigaction action {};
  action.sa_handler = end_at_once;
  sigemptyset(&action.sa_mask);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

[[noreturn]] void fail(const char* what, const std::string& cause) {
  std::fprintf(stderr, "%s: %s\n", what, cause.c_str());
  std::exit(101);
}

json::Json text_or_null(const std::optional<std::string>& text) {
  return text ? json::Json(*text) : json::Json(nullptr);
}

// Resolves with null, or rejects with the error text as a JSON string.
void answer(shell::Invoke& invoke, const Status& status) {
  if (status) {
    invoke.resolve(nullptr);
  } else {
    invoke.reject(json::Json(status.error().text));
  }
}

}  // namespace

void on_second_instance(shell::AppHandle& app, const std::vector<std::string>&, const std::string&) {
  logging::info(TARGET, "second Quillet instance requested; focusing existing window");
  windows::show_main_window(app);
}

void handle_window_event(shell::AppHandle& app, shell::Window& window, shell::WindowEvent& event) {
  if (window.label() != windows::MAIN_WINDOW_LABEL) return;
  switch (event.kind) {
    case shell::WindowEventKind::Resized:
    case shell::WindowEventKind::Moved:
      windows::schedule_save_main_window_geometry(app);
      break;
    case shell::WindowEventKind::CloseRequested:
      // The main window is never closed by the user: the launcher keeps
      // running (and serving) in the status bar until "Quit".
      event.prevent_close();
      if (!app.status_area_available()) {
        // With no status area there is no icon, and no "Quit" to reach: the
        // close button is then the way out, and ends the launcher as "Quit" does.
        app.exit(0);
        break;
      }
      windows::save_main_window_geometry(app);
      (void)window.hide();
      break;
    case shell::WindowEventKind::Focused:
      if (event.focused) startup::check_on_foreground(app);
      break;
    case shell::WindowEventKind::Destroyed:
    case shell::WindowEventKind::ScaleFactorChanged:
    case shell::WindowEventKind::ThemeChanged:
      break;
  }
}

void handle_status_area_changed(shell::AppHandle& app, bool available) {
  if (available) return;
  logging::info(TARGET, "the status area is gone: closing the main window quits Quillet");
  // A hidden window would have no icon left to bring it back.
  auto window = app.get_window(windows::MAIN_WINDOW_LABEL);
  if (!window) return;
  auto visible = window->is_visible();
  if (visible && !*visible) windows::show_main_window(app);
}

Status setup_app(shell::AppHandle& app) {
  auto icon = tray::install_tray(app);
  if (!icon) return icon.error();
  // The shell keeps the icon until the application ends (tray_by_id).
  if (!app.status_area_available()) {
    logging::info(TARGET, "no status area on this desktop: closing the main window quits Quillet");
  }

  if (auto opened = windows::open_main_window(app, FIRST_PAGE); !opened) {
    logging::error(TARGET, "failed to open main window: {}", opened.error().text);
  }
  startup::spawn_boot(app);
  return {};
}

void handle_run_event(shell::AppHandle& app, const shell::RunEvent& event) {
  switch (event.kind) {
    case shell::RunEventKind::ExitRequested:
      windows::save_main_window_geometry(app);
      api_bridge::stop();
      break;
    case shell::RunEventKind::Exit:
      // Usually nothing is left to stop after the exit request; an exit that
      // came without one must still not leave the server behind.
      api_bridge::stop();
      break;
    case shell::RunEventKind::Reopen:
      windows::show_main_window(app);
      break;
    case shell::RunEventKind::Ready:
      break;
  }
}

bool handle_command(shell::Invoke& invoke) {
  const std::string_view name = invoke.command;
  shell::AppHandle& app = *invoke.app;
  if (name == "ota_status") {
    invoke.resolve(bundle_manager::ota_status());
  } else if (name == "pending_update") {
    invoke.resolve(text_or_null(bundle_manager::pending_update()));
  } else if (name == "launcher_retry") {
    startup::spawn_boot(app);
    invoke.resolve(nullptr);
  } else if (name == "launcher_status") {
    invoke.resolve(startup::to_json(startup::launcher_status()));
  } else if (name == "app_update_ready") {
    invoke.resolve(text_or_null(app_updater::ready_version()));
  } else if (name == "restart_to_update") {
    answer(invoke, app_updater::restart_to_update(app));
  } else if (name == "apply_pending_update") {
    answer(invoke, startup::apply_pending_update(app));
  } else {
    return false;
  }
  return true;
}

shell::Builder app_builder() {
  shell::Builder builder;
  builder.plugin(shell::plugins::logging())
      .plugin(shell::plugins::notifications())
      .plugin(shell::plugins::updater())
      .plugin(shell::plugins::single_instance(on_second_instance));

  builder.on_window_event(handle_window_event);
  builder.on_status_area_changed(handle_status_area_changed);
  builder.setup_hook(setup_app);
  builder.invoke_handler(handle_command);
  return builder;
}

void run() {
  end_at_once_on_exit_signals();
  shell::Builder builder = app_builder();

  EmbeddedAssets assets = build_embedded_assets();
  auto context = run_on_thread<Result<AppContext>>("quillet-context", CONTEXT_STACK_SIZE,
                                                   [&] { return run_inner(std::move(assets)); });
  if (!context) fail("unable to create thread with 8MiB stack", context.error().text);
  if (!*context) fail("the generated context failed during creation", context->error().text);

  // Initialises the plug-ins in order: the log file is opened first, then a
  // second launch hands itself over to the running instance and ends here.
  const Error built = shell::gtk::build_and_run(std::move(builder), std::move(*context).value(), handle_run_event);
  fail("error while building Quillet", built.text);
}

}  // namespace quillet_lib
