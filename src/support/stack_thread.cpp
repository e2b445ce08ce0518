/*
 * Runs a body on a new pthread with a chosen stack size and name, then blocks in join until it
 * returns. The name and body reach the thread through a Start record on this frame, which the join
 * keeps alive for the thread's whole run.
 */
#include "support/stack_thread.hpp"

#include <pthread.h>

#include "support/os_error.hpp"

namespace quillet_lib {
namespace {

struct Start {
  const char* name;
  std::function<void()>* body;
};

void* thread_main(void* arg) {
  auto* start = static_cast<Start*>(arg);
  pthread_setname_np(pthread_self(), start->name);
  (*start->body)();
  return nullptr;
}

class ThreadAttr {
 public:
  // ok_ keeps the destructor from destroying an attribute object whose init failed.
  ThreadAttr() { ok_ = pthread_attr_init(&attr_) == 0; }
  ~ThreadAttr() {
    if (ok_) pthread_attr_destroy(&attr_);
  }
  ThreadAttr(const ThreadAttr&) = delete;
  ThreadAttr& operator=(const ThreadAttr&) = delete;
  pthread_attr_t* get() { return &attr_; }

 private:
  pthread_attr_t attr_{};
  bool ok_ = false;
};

}  // namespace

Status run_on_thread_impl(const char* name, std::size_t stack_size, std::function<void()> body) {
  ThreadAttr attr;
  if (int rc = pthread_attr_setstacksize(attr.get(), stack_size); rc != 0) return err(os_error_text(rc));
  Start start{name, &body};
  pthread_t thread;
  if (int rc = pthread_create(&thread, attr.get(), thread_main, &start); rc != 0) {
    return err(os_error_text(rc));
  }
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace quillet_lib
