/*
 * Remembers each requested download's destination by address, under the map's mutex. When the
 * download ends, it takes that entry out and uses it to name the file in a notification.
 */
#include "downloads/downloads.hpp"

#include "logging/logging.hpp"
#include "shell/plugins/plugins.hpp"
#include "support/text.hpp"
#include "support/url.hpp"

namespace quillet_lib::downloads {

DestinationMap DESTINATIONS;

namespace {

constexpr const char* NO_NAME = "file";

// A second request for the same address overwrites the first destination.
void remember(const std::string& url, const std::filesystem::path& destination) {
  std::lock_guard lock(DESTINATIONS.mutex);
  if (!DESTINATIONS.value) DESTINATIONS.value.emplace();
  (*DESTINATIONS.value)[url] = destination;
}

std::optional<std::filesystem::path> take(const std::string& url) {
  std::lock_guard lock(DESTINATIONS.mutex);
  if (!DESTINATIONS.value) return std::nullopt;
  auto it = DESTINATIONS.value->find(url);
  if (it == DESTINATIONS.value->end()) return std::nullopt;
  // The entry is removed, so a repeated end event for the address finds nothing and falls back to
  // the event's own path or "file".
  std::filesystem::path destination = std::move(it->second);
  DESTINATIONS.value->erase(it);
  return destination;
}

// The file-name part of the path, for the notification's text.
std::string file_name(const std::optional<std::filesystem::path>& path) {
  if (!path) return NO_NAME;
  const std::filesystem::path name = path->filename();
  // A path such as "/" or ending in ".." has no usable file name.
  if (name.empty() || name == "." || name == "..") return NO_NAME;
  return utf8_lossy(name.native());
}

}  // namespace

bool handle(shell::AppHandle& app, shell::DownloadEvent& event) {
  if (event.kind == shell::DownloadEventKind::Requested) {
    logging::info(TARGET, "download → {}", path_display(event.destination));
    remember(event.url, event.destination);
    return true;
  }

  auto remembered = take(event.url);
  // The path carried by the end event wins over the remembered destination.
  const std::string name = file_name(event.path ? event.path : remembered);
  if (event.success) {
    logging::info(TARGET, "download finished: {}", name);
    shell::plugins::show_notification(app, {SAVED_TITLE, name});
  } else {
    logging::warn(TARGET, "download failed: {}", url_for_log(event.url));
    shell::plugins::show_notification(app, {FAILED_TITLE, name});
  }
  return true;
}

}  // namespace quillet_lib::downloads
