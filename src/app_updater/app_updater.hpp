// The launcher's self-update: a schedule that checks the release document 8 s
// after the first successful boot and then every 24 hours, installs a newer
// signed release over the package folder while the launcher keeps running,
// announces it to the pages and restarts into it on request.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "shell/app_handle.hpp"
#include "support/json_write.hpp"
#include "support/result.hpp"

namespace quillet_lib::app_updater {

inline constexpr const char* TARGET = "quillet_lib::app_updater";

inline constexpr const char* APP_UPDATE_READY_EVENT = "quillet://app-update-ready";
inline constexpr const char* NOTHING_WAITING = "No app update is waiting.";

inline constexpr std::chrono::seconds FIRST_CHECK_DELAY{8};
inline constexpr std::chrono::seconds CHECK_INTERVAL{86400};
// Bounds each whole request of a check, the archive download included.
inline constexpr std::chrono::seconds REQUEST_TIMEOUT{60};

// The payload of quillet://app-update-ready: the installed version.
struct AppUpdateReady {
  std::string version;
};
// {"version"}
json::Json to_json(const AppUpdateReady& ready);

// The schedule thread has been started (set once, never cleared).
extern std::atomic<bool> STARTED;
// A check is running (this module's own flag).
extern std::atomic<bool> CHECKING;
// The launcher version installed and waiting for a restart; set after an
// install, never cleared. Hold the lock only to copy or replace the text.
struct ReadySlot {
  std::mutex mutex;
  std::optional<std::string> version;
};
extern ReadySlot READY;

// Starts the schedule thread unless it runs already; returns at once. The
// handle must live as long as the process.
void spawn_schedule(shell::AppHandle& app);

// Runs one check to its end on the calling thread; does nothing while an
// update waits or another check runs. Outcomes go to the log only.
void check_now(shell::AppHandle& app);

// Reads the release document and installs a newer release: the installed
// version, none when no newer release exists, or the error text ("updater: ",
// "update check: " or "install v<version>: " and the cause).
Result<std::optional<std::string>> check_and_install(shell::AppHandle& app);

// The version waiting for a restart, if any.
std::optional<std::string> ready_version();

// Stops the local server and restarts the program into the installed update;
// returns only with "No app update is waiting." when nothing waits.
Status restart_to_update(shell::AppHandle& app);

}  // namespace quillet_lib::app_updater
