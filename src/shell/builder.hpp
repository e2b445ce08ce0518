// What the application registers on the shell before it is built: plug-ins in
// the order they are initialised, the window-event handler, the setup step and
// the command handler. The access table and the embedded assets come with the
// application context.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "shell/app_handle.hpp"
#include "shell/invoke.hpp"

namespace quillet_lib::shell {

struct Plugin {
  std::string name;
  // Runs when the application is built, in registration order, before the
  // event loop starts. May end the process. A failure fails the build.
  std::function<Status(AppHandle& app)> initialize;
  // Sees every run event before the application's run-event callback.
  std::function<void(AppHandle& app, const RunEvent& event)> on_event;
  // Run in every page after the global script object (when the global scripts are on).
  std::string page_script;
};

using WindowEventHandler = std::function<void(AppHandle& app, Window& window, WindowEvent& event)>;
using SetupHook = std::function<Status(AppHandle& app)>;
using RunEventCallback = std::function<void(AppHandle& app, const RunEvent& event)>;
// The desktop's status area came (true) or went (false); main thread.
using StatusAreaHandler = std::function<void(AppHandle& app, bool available)>;

struct Builder {
  std::vector<Plugin> plugins;
  WindowEventHandler window_event_handler;
  SetupHook setup;
  InvokeHandler command_handler;
  StatusAreaHandler status_area_handler;

  Builder& plugin(Plugin p) {
    plugins.push_back(std::move(p));
    return *this;
  }
  Builder& on_window_event(WindowEventHandler h) {
    window_event_handler = std::move(h);
    return *this;
  }
  Builder& setup_hook(SetupHook h) {
    setup = std::move(h);
    return *this;
  }
  Builder& invoke_handler(InvokeHandler h) {
    command_handler = std::move(h);
    return *this;
  }
  Builder& on_status_area_changed(StatusAreaHandler h) {
    status_area_handler = std::move(h);
    return *this;
  }
};

}  // namespace quillet_lib::shell
