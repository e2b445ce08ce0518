// Runs a function on a new thread with a chosen stack size and waits for it.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "support/result.hpp"

namespace quillet_lib {

// Starts `body` on a thread named `name` (at most 15 bytes) with a stack of
// `stack_size` bytes and joins it at once. Fails only when the thread cannot
// be started; the error is the OS error text.
template <class T>
Result<T> run_on_thread(const char* name, std::size_t stack_size, std::function<T()> body);

Status run_on_thread_impl(const char* name, std::size_t stack_size, std::function<void()> body);

template <class T>
Result<T> run_on_thread(const char* name, std::size_t stack_size, std::function<T()> body) {
  std::optional<T> out;
  Status started = run_on_thread_impl(name, stack_size, [&] { out.emplace(body()); });
  if (!started) return started.error();
  return std::move(*out);
}

}  // namespace quillet_lib
