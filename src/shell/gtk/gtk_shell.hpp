// The window shell on GTK 3 and WebKitGTK 4.1: the event loop, web-view
// windows, the application's own scheme, the command channel and events,
// downloads and restart.
#pragma once

#include <memory>

#include "context/app_context.hpp"
#include "shell/app_handle.hpp"
#include "shell/builder.hpp"
#include "support/result.hpp"

namespace quillet_lib::shell::gtk {

class GtkShell;

// Initialises GTK and WebKit on the calling thread (which becomes the main
// thread), registers the application's scheme and initialises the plug-ins
// in registration order. Fails without a display or when a plug-in fails.
Result<std::unique_ptr<GtkShell>> build(Builder builder, AppContext context);

// The handle that the launcher's modules use; valid for the process's life.
AppHandle& handle(GtkShell& shell);

// Runs the event loop on the main thread: the setup step and the ready event
// first, then windows, commands and events until an exit; then the exit event,
// and the process ends with the requested status (or restarts).
[[noreturn]] void run(std::unique_ptr<GtkShell> shell, RunEventCallback callback);

// `build`, then `run`: for callers that never see the shell itself. Returns
// only when the shell cannot be built, with the error of `build`.
Error build_and_run(Builder builder, AppContext context, RunEventCallback callback);

}  // namespace quillet_lib::shell::gtk
