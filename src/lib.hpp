// The library root: `run` assembles the application and runs it until the
// process ends.
#pragma once

#include <string>
#include <vector>

#include "shell/app_handle.hpp"
#include "shell/builder.hpp"

namespace quillet_lib {

inline constexpr const char* TARGET = "quillet_lib";

// A later launch handed itself over; its arguments and working directory are
// ignored.
void on_second_instance(shell::AppHandle& app, const std::vector<std::string>& args, const std::string& cwd);

// Runs once on the main thread when the event loop is ready.
Status setup_app(shell::AppHandle& app);

// The application builder with the plug-ins registered in the order in which
// the shell initialises them: logging, notifications, self-updater, single
// instance.
shell::Builder app_builder();

// Builds and runs the launcher; ends the process with its exit status.
[[noreturn]] void run();

}  // namespace quillet_lib
