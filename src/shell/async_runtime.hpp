// The application's one way to run work off the main thread: every worker
// (the boot and the bundle checks, the self-update schedule, the
// single-instance listener, notification posts) is a thread of this runtime,
// so that the exit path can ask them all to stop and wait for them, within a
// bound, before the process ends. A worker learns of the stop through its
// thread's stop request (support/stop.hpp): stop_requested(), or a wait that
// ends early, such as pause_unless_stopped.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "support/result.hpp"

namespace quillet_lib::shell {

// How long the exit path waits for the workers, all together.
inline constexpr std::chrono::milliseconds WORKERS_STOP_BOUND{2000};

inline constexpr const char* RUNTIME_STOPPED = "the runtime has stopped";

class AsyncRuntime {
 public:
  using Task = std::function<void()>;

  AsyncRuntime();
  // Stops the workers as `stop_workers` does.
  ~AsyncRuntime();
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;

  // Starts `task` on a worker thread and does not wait for it; the thread's
  // stop request is made when the application ends. Fails when no thread can
  // be started (the system's error text) or once the workers have been asked
  // to stop (RUNTIME_STOPPED).
  Status spawn(Task task);

  // Starts one of the launcher's own threads, which it cannot work without:
  // one that cannot be started stops the process with "failed to spawn
  // thread" and the system's error. Once the workers have been stopped the
  // process is ending, and nothing is started.
  void spawn_required(Task task);

  // Asks every worker to stop and returns at once; no worker starts
  // afterwards. The exit path does this as soon as the exit is asked for, so
  // that no worker goes on with work that nobody will see.
  void request_stop();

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
