// Two ways a new bundle reaches a running launcher after the boot: the check
// made when the main window comes to the front (at most every 300 s), and the
// page command that switches the local server to the pending bundle.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>

#include "shell/app_handle.hpp"
#include "support/result.hpp"

namespace quillet_lib::startup {

// True while a foreground-check thread runs; taken by exchange as a try-lock.
extern std::atomic<bool> CHECKING;

// Shortest time between two foreground checks.
inline constexpr std::chrono::seconds FOREGROUND_CHECK_INTERVAL{300};

// Whether a foreground check may run at `now` after the one recorded at
// `last`: when none was recorded, or at least 300 whole seconds have passed.
bool foreground_check_due(const std::optional<std::chrono::steady_clock::time_point>& last,
                          std::chrono::steady_clock::time_point now);

// Called on the main thread when the main window gains the focus; returns at
// once and may start a check thread. `app` must outlive that thread.
void check_on_foreground(shell::AppHandle& app);

// The page command: switches the local server to the pending bundle and
// reloads the main window; puts the previous bundle back when the new one
// does not come up. Runs on the calling thread (the main thread).
Status apply_pending_update(shell::AppHandle& app);

}  // namespace quillet_lib::startup
