// The self-updater behind the schedule: its settings, the release check over
// HTTP, the archive download and the install, with the seams the tests use
// (endpoint, package folder, administrator runner, schedule delays).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app_updater/replace.hpp"
#include "context/semver.hpp"
#include "shell/app_handle.hpp"
#include "support/result.hpp"

namespace quillet_lib::app_updater {

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string public_key;  // Base64 of the minisign public-key file
  SemVer current_version;
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
  // The package folder to replace; absent when it could not be determined.
  std::optional<std::filesystem::path> package;
  ElevatedRunner run_elevated;
};

// A newer release found by a check.
struct UpdateRecord {
  std::string version;  // normalised, without a leading "v"
  std::string current_version;
  std::string download_url;
  std::string signature;
  std::string target;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::chrono::milliseconds timeout{};
};

// The updater of the application: its configured endpoints and key, the
// running version, the 60 s time-out, the package folder (the executable's
// folder) and pkexec run on the main thread for administrator rights.
Result<UpdaterSettings> updater_settings(shell::AppHandle& app);

// Reads the release document from the endpoints: none when no newer release exists.
Result<std::optional<UpdateRecord>> check_release(const UpdaterSettings& settings);

// Downloads the archive, verifies its signature and replaces the package.
Status download_and_install(const UpdaterSettings& settings, const UpdateRecord& update);

// check_and_install with given settings.
Result<std::optional<std::string>> check_and_install_with(const UpdaterSettings& settings);

// One check with the bookkeeping of check_now (READY, CHECKING, logging, the
// event) around `check`.
void run_check(shell::AppHandle& app, const std::function<Result<std::optional<std::string>>()>& check);

// Starts the schedule thread unless STARTED is set: `first` after the start,
// then `check` and `interval` after each check, forever.
void spawn_schedule_with(std::chrono::milliseconds first, std::chrono::milliseconds interval,
                         std::function<void()> check);

}  // namespace quillet_lib::app_updater
