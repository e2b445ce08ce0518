// Carrying work over to the main thread. Queries made off the main thread wait
// for the main thread's answer; changes made off it are queued and not waited
// for. On the main thread both run at once.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <utility>

#include "support/result.hpp"

namespace quillet_lib::shell {

class MainThread {
 public:
  virtual ~MainThread() = default;
  virtual bool is_current() const = 0;
  // Queues `task` for the main thread; fails when the loop no longer runs.
  // A queued task that never runs is destroyed without being called.
  virtual Status post(std::function<void()> task) = 0;
};

inline constexpr const char* LOOP_GONE = "the event loop is not running";

namespace detail {

// Fulfils the promise with an error when the task is dropped unrun, so that a
// waiting thread never hangs on a loop that has ended.
template <class T>
struct PendingAnswer {
  std::promise<Result<T>> promise;
  bool done = false;
  void set(Result<T> value) {
    if (done) return;
    done = true;
    promise.set_value(std::move(value));
  }
  ~PendingAnswer() {
    if (!done) promise.set_value(err(LOOP_GONE));
  }
};

}  // namespace detail

template <class T>
Result<T> query_on_main(MainThread& main, std::function<Result<T>()> query) {
  if (main.is_current()) return query();
  auto pending = std::make_shared<detail::PendingAnswer<T>>();
  auto answer = pending->promise.get_future();
  Status queued = main.post([pending, query = std::move(query)] { pending->set(query()); });
  if (!queued) return queued.error();
  pending.reset();  // the queued task now holds the only reference
  return answer.get();
}

// Runs `task` at once on the main thread, else queues it there.
inline Status run_on_main(MainThread& main, std::function<void()> task) {
  if (main.is_current()) {
    task();
    return {};
  }
  return main.post(std::move(task));
}

inline Status change_on_main(MainThread& main, std::function<Status()> change) {
  if (main.is_current()) return change();
  return main.post([change = std::move(change)] { (void)change(); });
}

}  // namespace quillet_lib::shell
