/*
 * Keeps each thread's current stop token in a thread-local that StopScope swaps in and restores. A
 * default token has no stop state, so it is never requested.
 */
#include "support/stop.hpp"

#include <condition_variable>
#include <mutex>
#include <utility>

namespace quillet_lib {
namespace {

thread_local std::stop_token CURRENT;

}  // namespace

std::stop_token thread_stop_token() {
  return CURRENT;
}

bool stop_requested() {
  return CURRENT.stop_requested();
}

StopScope::StopScope(std::stop_token token) : previous_(std::exchange(CURRENT, std::move(token))) {}

StopScope::~StopScope() {
  CURRENT = std::move(previous_);
}

bool pause_unless_stopped(std::chrono::milliseconds duration) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  (void)cv.wait_for(lock, CURRENT, duration, [] { return false; });
  return !CURRENT.stop_requested();
}

}  // namespace quillet_lib
