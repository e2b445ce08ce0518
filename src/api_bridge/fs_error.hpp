// Error texts for std::filesystem failures, in the launcher's OS-error form.
#pragma once

#include <string>
#include <system_error>

#include "support/os_error.hpp"

namespace quillet_lib::api_bridge {

inline std::string fs_error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return os_error_text(ec.value());
  }
  return ec.message();
}

}  // namespace quillet_lib::api_bridge
