#include "shell/async_runtime.hpp"

#include <system_error>
#include <thread>

#include "support/os_error.hpp"

namespace quillet_lib::shell {

Status AsyncRuntime::spawn(std::function<void()> task) {
  running_->fetch_add(1);
  try {
    std::thread([running = running_, task = std::move(task)] {
      task();
      running->fetch_sub(1);
    }).detach();
  } catch (const std::system_error& e) {
    running_->fetch_sub(1);
    return err(os_error_text(e.code().value()));
  }
  return {};
}

}  // namespace quillet_lib::shell
