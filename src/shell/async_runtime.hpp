// The shell's asynchronous runtime: background tasks (the single-instance
// listener, notification posts) on worker threads of their own, and blocking
// a thread on one piece of work.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>

#include "support/result.hpp"

namespace quillet_lib::shell {

class AsyncRuntime {
 public:
  // Starts `task` on a worker thread and does not wait for it. Fails only when
  // no thread can be started.
  Status spawn(std::function<void()> task);

  // Runs `work` to its end on the calling thread (which blocks meanwhile).
  template <class F>
  auto block_on(F&& work) {
    return work();
  }

  // Tasks started and not yet ended.
  std::size_t running() const { return running_->load(); }

 private:
  // Shared with the workers, which may end after the runtime itself is gone.
  std::shared_ptr<std::atomic<std::size_t>> running_ = std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace quillet_lib::shell
