// The library root: `run` assembles the application on the window shell and
// hands the main thread to its event loop; the callbacks registered there are
// how everything else in the launcher is reached.
#pragma once

#include <string>
#include <vector>

#include "shell/app_handle.hpp"
#include "shell/builder.hpp"
#include "shell/events.hpp"
#include "shell/invoke.hpp"

namespace quillet_lib {

inline constexpr const char* TARGET = "quillet_lib";

// The embedded launcher page the main window opens on.
inline constexpr const char* FIRST_PAGE = "index.html";

// A later launch handed itself over; its arguments and working directory are
// ignored. Runs on the shell's asynchronous runtime, not the main thread.
void on_second_instance(shell::AppHandle& app, const std::vector<std::string>& args, const std::string& cwd);

// Every event of every window; only the main window's are acted on. Main
// thread. The shell's window events carry no application handle, so the
// builder's handler supplies the one the setup step received.
void handle_window_event(shell::AppHandle& app, shell::Window& window, shell::WindowEvent& event);

// The status area came or went. When the last one goes while the main window
// is hidden, the window is shown: no icon is left to bring it back, and from
// then on its close button quits. Main thread.
void handle_status_area_changed(shell::AppHandle& app, bool available);

// Runs once on the main thread when the event loop is ready: the status-bar
// icon, the main window on the launcher page, the boot thread. Fails only when
// the icon cannot be installed.
Status setup_app(shell::AppHandle& app);

// Every run event of the application. Main thread.
void handle_run_event(shell::AppHandle& app, const shell::RunEvent& event);

// The seven commands pages may call, answered synchronously on the main
// thread; false for any other name.
bool handle_command(shell::Invoke& invoke);

// The application builder with the plug-ins registered in the order in which
// the shell initialises them (logging, notifications, self-updater, single
// instance), then the window-event handler, the setup step and the command
// handler.
shell::Builder app_builder();

// Builds and runs the launcher; ends the process with its exit status.
[[noreturn]] void run();

}  // namespace quillet_lib
