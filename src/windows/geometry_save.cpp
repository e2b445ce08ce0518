#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include "context/launcher_config.hpp"
#include "logging/logging.hpp"
#include "support/app_dirs.hpp"
#include "support/atomic_file.hpp"
#include "support/os_error.hpp"
#include "windows/geometry.hpp"
#include "windows/windows.hpp"

namespace quillet_lib::windows {

std::atomic<std::uint64_t> SAVE_GEN{0};
std::atomic<bool> RESTORING{false};

namespace {

constexpr std::chrono::milliseconds SAVE_DELAY{300};

// The scheduled save: at most one main-loop timer at a time, which writes
// once the last schedule is SAVE_DELAY old, if that schedule's generation
// still holds.
struct PendingSave {
  std::mutex mutex;
  bool armed = false;       // a timer waits
  std::uint64_t timer = 0;  // which one
  std::size_t writing = 0;  // saves of timers being written
  std::uint64_t gen = 0;    // of the last schedule
  std::chrono::steady_clock::time_point due;
};
PendingSave PENDING;

// Held by the timer's task. When the task is dropped unrun (the application
// ends), the next schedule arms a timer again.
struct TimerGuard {
  explicit TimerGuard(std::uint64_t id) : timer(id) {}
  TimerGuard(const TimerGuard&) = delete;
  TimerGuard& operator=(const TimerGuard&) = delete;
  ~TimerGuard() {
    std::lock_guard lock(PENDING.mutex);
    if (PENDING.armed && PENDING.timer == timer) PENDING.armed = false;
  }
  const std::uint64_t timer;
};

void on_timer(shell::AppHandle& app, const std::shared_ptr<TimerGuard>& guard);

// Never with `PENDING` locked: a task the shell cannot queue is dropped at once.
void run_timer(shell::AppHandle& app, std::chrono::milliseconds delay, std::shared_ptr<TimerGuard> guard) {
  (void)app.run_on_main_thread_after(delay, [&app, guard = std::move(guard)] { on_timer(app, guard); });
}

void on_timer(shell::AppHandle& app, const std::shared_ptr<TimerGuard>& guard) {
  std::optional<std::chrono::milliseconds> rest;
  std::uint64_t gen = 0;
  {
    std::lock_guard lock(PENDING.mutex);
    if (!PENDING.armed || PENDING.timer != guard->timer) return;
    const auto now = std::chrono::steady_clock::now();
    if (now < PENDING.due) {
      rest = std::chrono::ceil<std::chrono::milliseconds>(PENDING.due - now);
    } else {
      // From here a new schedule arms a timer of its own.
      PENDING.armed = false;
      ++PENDING.writing;
      gen = PENDING.gen;
    }
  }
  if (rest) {
    // A later schedule moved the save on: the same timer waits on.
    run_timer(app, *rest, guard);
    return;
  }
  if (SAVE_GEN.load() == gen) save_main_window_geometry(app);
  std::lock_guard lock(PENDING.mutex);
  --PENDING.writing;
}

Status write_geometry(const WindowGeometry& geometry) {
  auto dir = app_data_dir(IDENTIFIER);
  if (!dir) return dir.error();
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec) return err("create data dir: " + os_error_text(ec.value()));
  // Replaced in one step, so that a crash or a second save at the same moment
  // never leaves a short or mixed file behind.
  return write_file_atomic(*dir / GEOMETRY_FILE, geometry_json(geometry), [](const Error& e) {
    logging::warn(TARGET, "window geometry saved, but a power cut may undo it: {}", e.text);
  });
}

}  // namespace

void save_main_window_geometry(shell::AppHandle& app) {
  // First, so that every save scheduled before this one skips its write.
  SAVE_GEN.fetch_add(1);
  if (RESTORING.load(std::memory_order_acquire)) return;
  auto window = app.get_window(MAIN_WINDOW_LABEL);
  if (!window) return;
  auto current = read_geometry(*window);
  if (!current) return;
  auto geometry = geometry_to_save(*window, *current);
  if (!geometry) return;
  if (auto written = write_geometry(*geometry); !written) {
    logging::warn(TARGET, "failed to save window geometry: {}", written.error().text);
  }
}

void schedule_save_main_window_geometry(shell::AppHandle& app) {
  if (RESTORING.load(std::memory_order_acquire)) return;
  const std::uint64_t gen = SAVE_GEN.fetch_add(1) + 1;
  std::shared_ptr<TimerGuard> guard;
  {
    std::lock_guard lock(PENDING.mutex);
    PENDING.gen = gen;
    PENDING.due = std::chrono::steady_clock::now() + SAVE_DELAY;
    // One timer serves a whole burst: later schedules only push its moment on.
    if (PENDING.armed) return;
    PENDING.armed = true;
    guard = std::make_shared<TimerGuard>(++PENDING.timer);
  }
  run_timer(app, SAVE_DELAY, std::move(guard));
}

std::size_t scheduled_saves_running() {
  std::lock_guard lock(PENDING.mutex);
  return (PENDING.armed ? 1 : 0) + PENDING.writing;
}

}  // namespace quillet_lib::windows
