/*
 * Holds the updater's shared state and links the app handle to the check: the schedule runs
 * check_now, which passes check_and_install to run_check, and restart_to_update acts only once
 * READY holds a version.
 */
#include "app_updater/app_updater.hpp"

#include "api_bridge/api_bridge.hpp"
#include "app_updater/updater.hpp"

namespace quillet_lib::app_updater {

std::atomic<bool> STARTED{false};
std::atomic<bool> CHECKING{false};
ReadySlot READY;

json::Json to_json(const AppUpdateReady& ready) {
  json::Json out = json::Json::object();
  out["version"] = ready.version;
  return out;
}

void spawn_schedule(shell::AppHandle& app) {
  spawn_schedule_with(app.async_runtime(), FIRST_CHECK_DELAY, CHECK_INTERVAL, [&app] { check_now(app); });
}

void check_now(shell::AppHandle& app) {
  run_check(app, [&app] { return check_and_install(app); });
}

Result<std::optional<std::string>> check_and_install(shell::AppHandle& app) {
  auto settings = updater_settings(app);
  if (!settings) return settings.error().context("updater: ");
  return check_and_install_with(*settings);
}

std::optional<std::string> ready_version() {
  std::lock_guard lock(READY.mutex);
  return READY.version;
}

Status restart_to_update(shell::AppHandle& app) {
  // This test comes before anything is stopped, so with nothing waiting the local server keeps
  // running.
  if (!ready_version()) return err(NOTHING_WAITING);
  api_bridge::stop();
  app.restart();
  return {};  // not reached: the restart ends the process
}

}  // namespace quillet_lib::app_updater
