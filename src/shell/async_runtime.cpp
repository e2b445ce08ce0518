#include "shell/async_runtime.hpp"

#include <pthread.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include "logging/logging.hpp"
#include "shell/call_pipeline.hpp"
#include "support/os_error.hpp"
#include "support/stop.hpp"

namespace quillet_lib::shell {

struct AsyncRuntime::Shared {
  std::mutex mu;
  std::condition_variable ended;
  std::stop_source stop;
  bool stopped = false;
  std::size_t running = 0;
  // Workers whose task has ended; their threads are joined by the runtime.
  std::vector<pthread_t> finished;

  // Joins the threads of the workers that have ended.
  void reap() {
    std::vector<pthread_t> done;
    {
      std::lock_guard lock(mu);
      done.swap(finished);
    }
    for (pthread_t t : done) pthread_join(t, nullptr);
  }
};

struct AsyncRuntime::Worker {
  std::shared_ptr<Shared> shared;
  Task task;
};

void* AsyncRuntime::run_worker(void* arg) {
  std::unique_ptr<Worker> own(static_cast<Worker*>(arg));
  std::shared_ptr<Shared> shared = std::move(own->shared);
  {
    // Every wait of the task that heeds the thread's stop request (a
    // server's start, a download) ends when the runtime stops the workers.
    const StopScope scope(shared->stop.get_token());
    own->task();
  }
  // What the task holds goes before the runtime hears that it ended.
  own.reset();
  std::lock_guard lock(shared->mu);
  --shared->running;
  shared->finished.push_back(pthread_self());
  shared->ended.notify_all();
  return nullptr;
}

AsyncRuntime::AsyncRuntime() : shared_(std::make_shared<Shared>()) {}

AsyncRuntime::~AsyncRuntime() {
  stop_workers();
}

AsyncRuntime::Start AsyncRuntime::start(Task task, int& error) {
  shared_->reap();
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->stopped) return Start::Stopped;
    ++shared_->running;
  }
  auto* worker = new Worker{shared_, std::move(task)};
  pthread_t thread;
  if (int rc = pthread_create(&thread, nullptr, run_worker, worker); rc != 0) {
    delete worker;
    std::lock_guard lock(shared_->mu);
    --shared_->running;
    shared_->ended.notify_all();
    error = rc;
    return Start::Failed;
  }
  return Start::Started;
}

Status AsyncRuntime::spawn(Task task) {
  int error = 0;
  switch (start(std::move(task), error)) {
    case Start::Started:
      return {};
    case Start::Stopped:
      return err(RUNTIME_STOPPED);
    case Start::Failed:
      break;
  }
  return err(os_error_text(error));
}

void AsyncRuntime::spawn_required(Task task) {
  int error = 0;
  if (start(std::move(task), error) != Start::Failed) return;
  std::fprintf(stderr, "failed to spawn thread: %s\n", os_error_text(error).c_str());
  std::abort();
}

void AsyncRuntime::request_stop() {
  {
    std::lock_guard lock(shared_->mu);
    shared_->stopped = true;
  }
  // Stop callbacks (a listener's wake-up) run here, on the calling thread.
  shared_->stop.request_stop();
}

std::size_t AsyncRuntime::stop_workers(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  request_stop();
  std::size_t left = 0;
  {
    std::unique_lock lock(shared_->mu);
    shared_->ended.wait_until(lock, deadline, [this] { return shared_->running == 0; });
    left = shared_->running;
  }
  shared_->reap();
  if (left > 0) logging::warn(TARGET, "{} worker thread(s) still running at exit; leaving them", left);
  return left;
}

std::size_t AsyncRuntime::running() const {
  std::lock_guard lock(shared_->mu);
  return shared_->running;
}

}  // namespace quillet_lib::shell
