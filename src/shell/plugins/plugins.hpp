// The plug-ins the launcher registers on the shell, in this order: logging
// (first, so the log file exists before anything else can end the process),
// notifications, the self-updater, and the single-instance guard.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "shell/app_handle.hpp"
#include "shell/builder.hpp"
#include "shell/plugins/notification.hpp"

namespace quillet_lib::shell::plugins {

// Opens the launcher's log file in the log folder named by the identifier.
Plugin logging();

// Adds `notification` to the pages' global object.
Plugin notifications();

// Adds `updater` to the pages' global object; the self-update itself runs
// from the launcher's own schedule.
Plugin updater();

// Called on the asynchronous runtime when a later launch hands itself over.
using SecondInstanceFn =
    std::function<void(AppHandle& app, const std::vector<std::string>& args, const std::string& cwd)>;

// Hands this launch over to a running instance (ending the process with
// status 0), or becomes the listening instance, or runs independently. The
// listening instance stops listening and removes the socket file at the final
// exit and before the program is started again by a restart.
Plugin single_instance(SecondInstanceFn on_second_instance);

// Shows a notification from a worker of the asynchronous runtime; the caller
// goes on at once and failures are ignored.
void show_notification(AppHandle& app, notification::Notification n);

}  // namespace quillet_lib::shell::plugins
