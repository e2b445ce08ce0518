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

// The self-updater's name in its requests' user-agent, before "/" and the
// running launcher's version, which the self-updater is built with.
inline constexpr const char* USER_AGENT_NAME = "quillet-updater";

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string public_key;  // Base64 of the minisign public-key file
  SemVer current_version;
  // Bounds each whole request, head and body, from the request's start.
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
  // The package folder to replace; absent when it could not be determined.
  std::optional<std::filesystem::path> package;
  // The launcher's executable inside the package folder; a release without it
  // is not installed.
  std::string executable;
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

// "quillet-updater/" and the running version.
std::string user_agent(const UpdaterSettings& settings);

// Reads the release document from the endpoints: none when no newer release exists.
Result<std::optional<UpdateRecord>> check_release(const UpdaterSettings& settings);

// Downloads the archive, verifies its signature and replaces the package.
Status download_and_install(const UpdaterSettings& settings, const UpdateRecord& update);

// check_and_install with given settings; it first removes the staging folders
// an earlier install left behind when it was cut short.
Result<std::optional<std::string>> check_and_install_with(const UpdaterSettings& settings);

// One check with the bookkeeping of check_now (READY, CHECKING, logging, the
// event) around `check`.
void run_check(shell::AppHandle& app, const std::function<Result<std::optional<std::string>>()>& check);

// Starts the schedule thread on `runtime` unless STARTED is set: `first`
// after the start, then `check` and `interval` after each check, until the
// runtime stops its workers (which ends a wait at once).
void spawn_schedule_with(shell::AsyncRuntime& runtime, std::chrono::milliseconds first,
                         std::chrono::milliseconds interval, std::function<void()> check);

}  // namespace quillet_lib::app_updater
