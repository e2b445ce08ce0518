// Downloads started by the main window's pages: every one is allowed, its
// destination is remembered by address, and its end is reported by a desktop
// notification ("Saved to Downloads" or "Download failed") naming the file.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "shell/app_handle.hpp"
#include "shell/events.hpp"

namespace quillet_lib::downloads {

inline constexpr const char* TARGET = "quillet_lib::downloads";

inline constexpr const char* SAVED_TITLE = "Saved to Downloads";
inline constexpr const char* FAILED_TITLE = "Download failed";

// Destinations of the downloads in progress, by address; created by the first
// download request of the process.
struct DestinationMap {
  std::mutex mutex;
  std::optional<std::map<std::string, std::filesystem::path>> value;
};
extern DestinationMap DESTINATIONS;

// The main window's download callback (main thread). Answers true for every
// event: a requested download goes on to the destination the web view chose.
bool handle(shell::AppHandle& app, shell::DownloadEvent& event);

}  // namespace quillet_lib::downloads
