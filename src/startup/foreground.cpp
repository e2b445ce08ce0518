/*
 * Runs the two update paths that follow the boot. check_on_foreground throttles focus events
 * through LAST_FOREGROUND_CHECK and the CHECKING flag, then spawns a thread that asks whether a
 * newer release exists and prepares it as pending. apply_pending_update takes BOOTING as a
 * try-lock, so it cannot overlap a boot. It activates the pending bundle, restarts the server on
 * it and reloads the main window, or else restores the previous bundle.
 */
#include "startup/foreground.hpp"

#include <string>

#include "api_bridge/api_bridge.hpp"
#include "bundle_manager/acquire.hpp"
#include "bundle_manager/client.hpp"
#include "bundle_manager/install.hpp"
#include "bundle_manager/store.hpp"
#include "logging/logging.hpp"
#include "startup/boot.hpp"
#include "startup/status.hpp"
#include "windows/windows.hpp"

namespace quillet_lib::startup {

// Set only by check_on_foreground's exchange and cleared at the end of the check thread.
std::atomic<bool> CHECKING{false};

namespace bm = bundle_manager;

namespace {

constexpr const char* BUSY = "Quillet is busy. Try again in a moment.";

void foreground_check_thread(shell::AppHandle& app) {
  const std::string version = app.package_info().version.to_string();
  auto available = bm::update_available(version);
  if (!available) {
    logging::warn_unless_stopped(TARGET, "{}", available.error().text);
  } else if (*available) {
    logging::info(TARGET, "foreground check: a new release is out; downloading");
    auto updated =
        bm::prepare_update(version, resource_dir(app), [&app](const std::string& v) { notify_update_ready(app, v); });
    if (!updated) logging::warn_unless_stopped(TARGET, "background update failed: {}", updated.error().text);
  }
  // Cleared on every path, failures included, so a later focus can start a new check.
  CHECKING.store(false);
}

// Switches the server to the pending bundle; on failure puts `previous` back.
Status apply(shell::AppHandle& app) {
  // Read before activate_pending changes the active bundle, so it names the bundle to restore.
  const auto previous = bm::installed_bundle();
  auto pending = bm::activate_pending();
  if (!pending) return pending.error();

  auto started = api_bridge::start(*pending);
  if (started) {
    bm::clear_fallback();
    bm::prune_inactive(*pending);
    return windows::reload_main_window(app);
  }
  // With no installed bundle to fall back to, the pending one stays active and only the start
  // error is returned.
  if (!previous) return started.error();
  // Offer the same bundle again later; the page is told which one still runs.
  (void)bm::set_pending(*pending);
  if (!bm::set_active(*previous)) return started.error();
  bm::clear_fallback();
  if (!api_bridge::start(*previous)) return started.error();
  // The start error gains a line naming the version still running, for the page to show.
  return started.error().wrap({}, "\n\nQuillet " + previous->version + " is still running.");
}

}  // namespace

bool foreground_check_due(const std::optional<std::chrono::steady_clock::time_point>& last,
                          std::chrono::steady_clock::time_point now) {
  if (!last) return true;
  // Whole seconds only: 299.9 s counts as 299.
  return std::chrono::duration_cast<std::chrono::seconds>(now - *last) >= FOREGROUND_CHECK_INTERVAL;
}

void check_on_foreground(shell::AppHandle& app) {
  // A boot records its own check time when it succeeds, so focus during a boot neither checks nor
  // touches the timestamp.
  if (BOOTING.load()) return;
  {
    std::lock_guard lock(LAST_FOREGROUND_CHECK.mutex);
    const auto now = std::chrono::steady_clock::now();
    if (!foreground_check_due(LAST_FOREGROUND_CHECK.value, now)) return;
    // Recorded before the CHECKING try-lock, so a focus that finds a check already running still
    // restarts the 300 s wait.
    LAST_FOREGROUND_CHECK.value = now;
  }
  if (CHECKING.exchange(true)) return;
  app.async_runtime().spawn_required([&app] { foreground_check_thread(app); });
}

Status apply_pending_update(shell::AppHandle& app) {
  if (BOOTING.exchange(true)) return err(BUSY);
  Status result = apply(app);
  // Cleared once apply returns on any path, which frees the flag for the next apply or spawn_boot.
  BOOTING.store(false);
  return result;
}

}  // namespace quillet_lib::startup
