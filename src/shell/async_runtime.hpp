// The application's one way to run work off the main thread: every worker
// (the boot and the bundle checks, the self-update schedule, the
// single-instance listener, notification posts) is a thread of this runtime,
// so that the exit path can ask them all to stop and wait for them, within a
// bound, before the process ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>

#include "support/result.hpp"

namespace quillet_lib::shell {

// How long the exit path waits for the workers, all together.
inline constexpr std::chrono::milliseconds WORKERS_STOP_BOUND{2000};

inline constexpr const char* RUNTIME_STOPPED = "the runtime has stopped";

// Waits `duration` or until a stop is requested, whichever comes first; false
// when the stop came first. Workers sleep through this, never sleep_for, so
// that the exit does not wait out their sleep.
bool sleep_unless_stopped(const std::stop_token& stop, std::chrono::milliseconds duration);

class AsyncRuntime {
 public:
  using Task = std::function<void(std::stop_token)>;

  AsyncRuntime();
  // Stops the workers as `stop_workers` does.
  ~AsyncRuntime();
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;

  // Starts `task` on a worker thread and does not wait for it; the task is
  // told through its stop token when the application ends. Fails when no
  // thread can be started (the system's error text) or once the workers have
  // been stopped (RUNTIME_STOPPED).
  Status spawn(Task task);
  Status spawn(std::function<void()> task);

  // Starts one of the launcher's own threads, which it cannot work without:
  // one that cannot be started stops the process with "failed to spawn
  // thread" and the system's error. Once the workers have been stopped the
  // process is ending, and nothing is started.
  void spawn_required(Task task);

  // Asks every worker to stop, then waits up to `bound` for all of them to
  // end; no worker starts afterwards. Workers still running then are logged
  // and left to the end of the process. Returns how many were left.
  std::size_t stop_workers(std::chrono::milliseconds bound = WORKERS_STOP_BOUND);

  // Tasks started and not yet ended.
  std::size_t running() const;

 private:
  struct Shared;
  struct Worker;
  static void* run_worker(void* arg);
  enum class Start { Started, Stopped, Failed };
  Start start(Task task, int& error);

  // Shared with the workers, which may outlive the runtime when they ignore
  // the stop.
  std::shared_ptr<Shared> shared_;
};

}  // namespace quillet_lib::shell
