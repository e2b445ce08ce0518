// The launcher status: what the boot sequence is doing, pushed to the pages
// as `launcher://status` on every change, and the bundle update announcement
// `quillet://update-ready`.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app_handle.hpp"
#include "support/json_write.hpp"

namespace quillet_lib::startup {

inline constexpr const char* STATUS_EVENT = "launcher://status";
inline constexpr const char* UPDATE_READY_EVENT = "quillet://update-ready";

enum class Phase { Checking, Downloading, Installing, Starting, Ready, Error };

// The lowercase JSON text of a phase ("checking" ... "error").
std::string_view phase_text(Phase phase);

struct LauncherStatus {
  std::uint64_t seq = 0;
  Phase phase = Phase::Checking;
  std::string message;
  std::optional<double> progress;
  std::optional<std::string> detail;
};

struct UpdateReady {
  std::string version;
};

// {"seq","phase","message","progress","detail"} in that order, every key
// present; a missing or non-finite progress and a missing detail are null.
json::Json to_json(const LauncherStatus& status);
// {"version"}
json::Json to_json(const UpdateReady& update);

// The process-wide status. Lock order: the bundle store's BUNDLE_OP before
// this; nothing else is locked, and no event is emitted, while it is held.
struct StatusSlot {
  std::mutex mutex;
  LauncherStatus value;
};
extern StatusSlot STATUS;

// Replaces the status, raises seq by one and emits the new status to every
// page once the lock is released. A failed emit is ignored.
void publish(shell::AppHandle& app, Phase phase, std::string message, std::optional<double> progress = std::nullopt,
             std::optional<std::string> detail = std::nullopt);

// A copy of the current status.
LauncherStatus launcher_status();

// Announces a bundle that waits as pending. A failed emit is ignored.
void notify_update_ready(shell::AppHandle& app, std::string_view version);

}  // namespace quillet_lib::startup
