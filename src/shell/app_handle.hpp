// The launcher's modules talk to the window shell only through this handle, so
// that they run against the GTK/WebKitGTK shell in the product and against a
// fake shell in tests.
#pragma once

#include <string_view>

#include "support/json_write.hpp"
#include "support/result.hpp"

namespace quillet_lib::shell {

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Sends an event with a JSON payload to every page. Fails, for example,
  // while the application is shutting down.
  virtual Status emit(std::string_view event, const json::Json& payload) = 0;
};

}  // namespace quillet_lib::shell
