#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>

#include "context/launcher_config.hpp"
#include "logging/logging.hpp"
#include "support/app_dirs.hpp"
#include "support/atomic_file.hpp"
#include "support/os_error.hpp"
#include "support/stack_thread.hpp"
#include "windows/geometry.hpp"
#include "windows/windows.hpp"

namespace quillet_lib::windows {

std::atomic<std::uint64_t> SAVE_GEN{0};
std::atomic<bool> RESTORING{false};

namespace {

constexpr std::chrono::milliseconds SAVE_DELAY{300};

std::atomic<std::size_t> saves_running{0};

Status write_geometry(const WindowGeometry& geometry) {
  auto dir = app_data_dir(IDENTIFIER);
  if (!dir) return Error{dir.error()};
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec) return err("create data dir: " + os_error_text(ec.value()));
  // Replaced in one step, so that a crash or a second save at the same moment
  // never leaves a short or mixed file behind.
  return write_file_atomic(*dir / GEOMETRY_FILE, geometry_json(geometry));
}

}  // namespace

void save_main_window_geometry(shell::AppHandle& app) {
  // First, so that every save scheduled before this one skips its write.
  SAVE_GEN.fetch_add(1);
  if (RESTORING.load(std::memory_order_acquire)) return;
  auto window = app.get_window(MAIN_WINDOW_LABEL);
  if (!window) return;
  auto geometry = read_geometry(*window);
  if (!geometry) return;
  if (auto written = write_geometry(*geometry); !written) {
    logging::warn(TARGET, "failed to save window geometry: {}", written.error());
  }
}

void schedule_save_main_window_geometry(shell::AppHandle& app) {
  if (RESTORING.load(std::memory_order_acquire)) return;
  const std::uint64_t gen = SAVE_GEN.fetch_add(1) + 1;
  saves_running.fetch_add(1);
  spawn_thread([&app, gen] {
    std::this_thread::sleep_for(SAVE_DELAY);
    if (SAVE_GEN.load() == gen) save_main_window_geometry(app);
    saves_running.fetch_sub(1);
  });
}

std::size_t scheduled_saves_running() {
  return saves_running.load();
}

}  // namespace quillet_lib::windows
