#include "startup/boot.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "api_bridge/api_bridge.hpp"
#include "app_updater/app_updater.hpp"
#include "bundle_manager/acquire.hpp"
#include "bundle_manager/install.hpp"
#include "bundle_manager/store.hpp"
#include "logging/logging.hpp"
#include "startup/status.hpp"
#include "support/os_error.hpp"
#include "support/stop.hpp"
#include "support/text.hpp"
#include "support/url.hpp"
#include "windows/windows.hpp"

namespace quillet_lib::startup {

std::atomic<bool> BOOTING{false};
ForegroundCheckSlot LAST_FOREGROUND_CHECK;

namespace bm = bundle_manager;

namespace {

constexpr double BYTES_PER_MB = 1048576.0;

// A byte count in whole megabytes; a tie goes to the even neighbour (the
// default rounding mode), so 1.5 MB and 2.5 MB both read "2".
std::string megabytes(std::uint64_t bytes) {
  return fmt::format("{:.0f}", std::nearbyint(static_cast<double>(bytes) / BYTES_PER_MB));
}

void publish_downloading(shell::AppHandle& app, const bm::Downloading& d) {
  if (!d.total) {
    publish(app, Phase::Downloading, "Downloading Quillet… " + megabytes(d.downloaded) + " MB");
    return;
  }
  std::optional<double> progress;
  if (*d.total > 0) {
    progress = std::min(1.0, static_cast<double>(d.downloaded) / static_cast<double>(*d.total));
  }
  publish(app, Phase::Downloading,
          "Downloading Quillet… " + megabytes(d.downloaded) + " / " + megabytes(*d.total) + " MB", progress);
}

// Starts the pending bundle, or the current one when there is none; falls
// back to the current one when the pending bundle does not come up.
Result<bm::Bundle> start_running(shell::AppHandle& app, const bm::Bundle& current) {
  // Once the user has quit, no pointer is rewritten and no server started.
  if (stop_requested()) return err(api_bridge::START_CUT_SHORT);
  auto pending = bm::activate_pending();
  if (!pending) {
    publish(app, Phase::Starting, "Starting Quillet " + current.version + "…");
    if (auto started = api_bridge::start(current); !started) return started.error();
    return current;
  }
  publish(app, Phase::Starting, "Starting Quillet " + pending->version + "…");
  auto started = api_bridge::start(*pending);
  if (started) {
    // Healthy: the trial is over, the previous bundle is no longer needed.
    bm::clear_fallback();
    return *pending;
  }
  // A quit during the trial says nothing about the bundle. The pointers stay
  // as the trial set them (the pending bundle active, the current one kept to
  // fall back on), so the next start tries the same bundle again.
  if (stop_requested()) return started.error();

  logging::warn(TARGET, "downloaded bundle v{} failed to start, staying on v{}: {}", pending->version, current.version,
                started.error().text);
  // Put the pending bundle back so a later apply can offer it again. The
  // status still names the pending version: nothing is published here.
  if (auto s = bm::set_pending(*pending); !s) return s.error();
  if (auto s = bm::set_active(current); !s) return s.error();
  bm::clear_fallback();
  if (auto s = api_bridge::start(current); !s) return s.error();
  return current;
}

void boot_thread(shell::AppHandle& app) {
  if (auto booted = boot(app); !booted) {
    if (stop_requested()) {
      // The user quit meanwhile: the wait the boot was in ended because of
      // that, not because the bundle, the download or the port failed, and
      // nobody is left to read a failure status.
      logging::info(TARGET, "start-up cut short: Quillet is quitting");
      BOOTING.store(false);
      return;
    }
    logging::error(TARGET, "startup failed: {}", booted.error().text);
    publish(app, Phase::Error, "Quillet couldn't start", std::nullopt, booted.error().text);
    BOOTING.store(false);
    return;
  }
  // A retry or an apply may run from here on, beside the background work.
  BOOTING.store(false);
  // A program that is ending has no use for the update schedule or an
  // update, and waits for this thread.
  if (stop_requested()) return;
  app_updater::spawn_schedule(app);
  {
    std::lock_guard lock(LAST_FOREGROUND_CHECK.mutex);
    LAST_FOREGROUND_CHECK.value = std::chrono::steady_clock::now();
  }
  const std::string version = app.package_info().version.to_string();
  auto updated =
      bm::prepare_update(version, resource_dir(app), [&app](const std::string& v) { notify_update_ready(app, v); });
  if (!updated) logging::warn_unless_stopped(TARGET, "background update failed: {}", updated.error().text);
}

}  // namespace

void spawn_boot(shell::AppHandle& app) {
  if (BOOTING.exchange(true)) return;
  app.async_runtime().spawn_required([&app] { boot_thread(app); });
}

Status boot(shell::AppHandle& app) {
  const std::string version = app.package_info().version.to_string();
  const auto resources = resource_dir(app);
  publish(app, Phase::Starting, "Starting Quillet…");

  const bm::ProgressFn progress = [&app](const bm::Progress& p) { report_progress(app, p); };
  auto current = bm::startup_bundle(resources, progress);
  if (!current) {
    logging::warn_unless_stopped(TARGET, "no local bundle ({}); downloading before launch", current.error().text);
    current = bm::ensure_bundle(version, progress);
    if (!current) return current.error();
  }

  auto running = start_running(app, *current);
  if (!running) return running.error();
  bm::prune_inactive(*running);

  const std::string address = fmt::format("http://{}:{}/", api_bridge::SERVER_HOST, api_bridge::SERVER_PORT);
  auto url = parse_url(address);
  if (!url) return url.error().context("invalid server URL: ");

  publish(app, Phase::Ready, "Opening Quillet…");
  return windows::navigate_main_window(app, url->text);
}

std::optional<std::filesystem::path> resource_dir(shell::AppHandle& app) {
  auto dir = app.resource_dir();
  if (!dir) {
    logging::warn(TARGET, "resource dir unavailable: {}", dir.error().text);
    return std::nullopt;
  }
  logging::info(TARGET, "resource dir: {}", path_display(*dir));
  return *dir;
}

void report_progress(shell::AppHandle& app, const bm::Progress& progress) {
  std::visit(
      [&app](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, bm::Checking>) {
          publish(app, Phase::Checking, "Checking for updates…");
        } else if constexpr (std::is_same_v<T, bm::Downloading>) {
          publish_downloading(app, p);
        } else if constexpr (std::is_same_v<T, bm::Preparing>) {
          publish(app, Phase::Installing, "Preparing Quillet " + p.version + "…");
        } else {
          publish(app, Phase::Installing, "Verifying and installing…");
        }
      },
      progress);
}

}  // namespace quillet_lib::startup
