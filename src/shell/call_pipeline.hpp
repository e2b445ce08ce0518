// The platform-neutral heart of the shell, shared by the GTK shell and the
// fake: plug-in initialisation, the setup step, run and window events in their
// order, the page-call pipeline (gate, dispatch, answer), events and the
// application's managed state.
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "context/app_context.hpp"
#include "shell/app_handle.hpp"
#include "shell/async_runtime.hpp"
#include "shell/builder.hpp"
#include "shell/event_bus.hpp"
#include "shell/invoke.hpp"

namespace quillet_lib::shell {

inline constexpr const char* TARGET = "quillet_lib::shell";

// A command name taken apart: "plugin:" + group + "|" + command, or an
// application command (empty group).
struct CommandName {
  std::string group;
  std::string command;
  bool is_group() const { return !group.empty(); }
};
CommandName split_command(std::string_view full);

// The address a window's first page names: absolute URLs as they are, other
// texts relative to the application's own origin ("index.html" gives
// "velko://localhost/index.html").
std::string resolve_page_url(std::string_view url);

class Runtime {
 public:
  Runtime(Builder builder, AppContext context);

  const AppContext& context() const { return context_; }
  StateMap& state() { return state_; }
  EventBus& events() { return events_; }
  AsyncRuntime& async() { return async_; }
  const std::string& invoke_key() const { return invoke_key_; }

  // The scripts every page of window `label` runs before its own, in order:
  // the global script object, then each plug-in's script. Empty when the
  // configuration turns the global scripts off.
  std::vector<std::string> page_scripts(std::string_view window_label) const;

  // Initialises the plug-ins in registration order; stops at the first failure.
  Status init_plugins(AppHandle& app);
  // Runs the setup step once; its failure ends the process with status 101.
  void run_setup(AppHandle& app);

  void set_run_event_callback(RunEventCallback callback) { run_event_callback_ = std::move(callback); }
  // Plug-ins first, in registration order, then the run-event callback.
  void deliver_run_event(AppHandle& app, const RunEvent& event);
  void deliver_window_event(AppHandle& app, Window& window, WindowEvent& event);

  // A call from a page: `admit_call` (invoke key, origin, access check), then
  // the group handler or the application's command handler; the answer goes
  // to `respond`, at most once, and never for a dropped call.
  void handle_page_call(AppHandle& app, PageCall call, Responder respond);

  // The exit status of a requested exit; set once.
  void request_exit_code(int code) { exit_code_.store(code); }
  int exit_code() const { return exit_code_.load(); }

 private:
  Builder builder_;
  AppContext context_;
  std::string invoke_key_;
  StateMap state_;
  EventBus events_;
  AsyncRuntime async_;
  RunEventCallback run_event_callback_;
  std::atomic<int> exit_code_{0};
};

}  // namespace quillet_lib::shell
