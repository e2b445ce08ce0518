// The stop request that the work on a thread answers to: the one way a worker
// learns that it is to stop. The application's workers (shell/async_runtime)
// are asked to stop as soon as the application is asked to end; the long
// waits they may be in (a server coming up, a port being freed, a download, a
// schedule's sleep) end early then, so that the exit never waits them out and
// no worker outlives it. Threads that are not given a stop request are never
// asked to stop.
#pragma once

#include <chrono>
#include <stop_token>

namespace quillet_lib {

// The calling thread's stop request; one that can never be requested when
// the thread was given none.
std::stop_token thread_stop_token();

// Whether the calling thread has been asked to stop.
bool stop_requested();

// Makes `token` the calling thread's stop request while it lives; the one
// before comes back when it ends.
class StopScope {
 public:
  explicit StopScope(std::stop_token token);
  ~StopScope();
  StopScope(const StopScope&) = delete;
  StopScope& operator=(const StopScope&) = delete;

 private:
  std::stop_token previous_;
};

// Waits `duration`, or less when the calling thread is asked to stop
// meanwhile; false then (also when it was asked before). Workers sleep
// through this, never sleep_for, so that the exit does not wait out a sleep.
bool pause_unless_stopped(std::chrono::milliseconds duration);

}  // namespace quillet_lib
