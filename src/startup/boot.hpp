// The boot sequence: picks the bundle to launch (installed, shipped seed or
// downloaded), promotes a pending bundle with a fall-back to the previous one,
// starts the local server on it, prunes the store and points the main window
// at the served application, publishing the launcher status at every step.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>

#include "bundle_manager/progress.hpp"
#include "shell/app_handle.hpp"
#include "support/result.hpp"

namespace quillet_lib::startup {

inline constexpr const char* TARGET = "quillet_lib::startup";

// True while a boot runs or while `apply_pending_update` runs; taken by
// exchange as a try-lock, so a boot and an apply never run at once.
extern std::atomic<bool> BOOTING;

// The time of the last foreground bundle check (monotonic clock); a
// successful boot sets it to the moment the boot ended.
struct ForegroundCheckSlot {
  std::mutex mutex;
  std::optional<std::chrono::steady_clock::time_point> value;
};
extern ForegroundCheckSlot LAST_FOREGROUND_CHECK;

// Starts a boot thread unless a boot or an apply runs; returns at once.
// After a successful boot the thread goes on with the self-update schedule
// and a background bundle update. `app` must outlive the thread.
void spawn_boot(shell::AppHandle& app);

// The launch road, run on the boot thread.
Status boot(shell::AppHandle& app);

// The application's resource directory (where the seed bundle is looked
// for), or nothing when the shell cannot tell; both outcomes are logged.
std::optional<std::filesystem::path> resource_dir(shell::AppHandle& app);

// Turns one bundle progress report into a launcher status.
void report_progress(shell::AppHandle& app, const bundle_manager::Progress& progress);

}  // namespace quillet_lib::startup
