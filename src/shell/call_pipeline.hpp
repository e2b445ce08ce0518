// The page-call and plug-in pipeline that ShellCore (shell_core.hpp) runs the
// application's handlers through: plug-in initialisation, the setup step, run
// and window events to plug-ins and handlers in their order, page calls
// (gate, dispatch, answer) and the event bus that pages and listeners share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "context/app_context.hpp"
#include "shell/app_handle.hpp"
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

class CallPipeline {
 public:
  CallPipeline(Builder builder, AppContext context);

  const AppContext& context() const { return context_; }
  EventBus& events() { return events_; }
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
  void deliver_status_area_changed(AppHandle& app, bool available);

  // A call from a page: `admit_call` (invoke key, origin, access check), then
  // the group handler or the application's command handler; the answer goes
  // to `respond`, at most once, and never for a dropped call.
  void handle_page_call(AppHandle& app, PageCall call, Responder respond);

 private:
  Builder builder_;
  AppContext context_;
  std::string invoke_key_;
  EventBus events_;
  RunEventCallback run_event_callback_;
};

}  // namespace quillet_lib::shell
