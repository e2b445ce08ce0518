/*
 * Holds the single process-wide launcher status and turns it, and update announcements, into JSON
 * events. publish changes STATUS under its mutex, raises seq and copies the result, then emits
 * that copy after unlocking. launcher_status copies under the same lock, so readers always see a
 * whole state. seq starts at 0 and the first publish makes it 1.
 */
#include "startup/status.hpp"

#include <cmath>

namespace quillet_lib::startup {

StatusSlot STATUS;

std::string_view phase_text(Phase phase) {
  switch (phase) {
    case Phase::Checking:
      return "checking";
    case Phase::Downloading:
      return "downloading";
    case Phase::Installing:
      return "installing";
    case Phase::Starting:
      return "starting";
    case Phase::Ready:
      return "ready";
    case Phase::Error:
      return "error";
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer.
  return "error";
}

json::Json to_json(const LauncherStatus& status) {
  json::Json out = json::Json::object();
  out["seq"] = status.seq;
  out["phase"] = phase_text(status.phase);
  out["message"] = status.message;
  // NaN and infinity have no JSON form, so they are sent as null, like a missing progress.
  out["progress"] = status.progress && std::isfinite(*status.progress) ? json::Json(*status.progress) : json::Json();
  out["detail"] = status.detail ? json::Json(*status.detail) : json::Json();
  return out;
}

json::Json to_json(const UpdateReady& update) {
  json::Json out = json::Json::object();
  out["version"] = update.version;
  return out;
}

void publish(shell::AppHandle& app, Phase phase, std::string message, std::optional<double> progress,
             std::optional<std::string> detail) {
  LauncherStatus copy;
  {
    std::lock_guard lock(STATUS.mutex);
    STATUS.value.phase = phase;
    STATUS.value.message = std::move(message);
    STATUS.value.progress = progress;
    STATUS.value.detail = std::move(detail);
    ++STATUS.value.seq;
    // Copied inside the lock so that the emit sends this call's state even if another publish
    // follows at once.
    copy = STATUS.value;
  }
  (void)app.emit(STATUS_EVENT, to_json(copy));
}

LauncherStatus launcher_status() {
  std::lock_guard lock(STATUS.mutex);
  return STATUS.value;
}

void notify_update_ready(shell::AppHandle& app, std::string_view version) {
  (void)app.emit(UPDATE_READY_EVENT, to_json(UpdateReady{std::string(version)}));
}

}  // namespace quillet_lib::startup
