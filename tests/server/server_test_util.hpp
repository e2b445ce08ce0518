// Helpers of the local-server tests: the fixture bundles. The tests capture
// the api_bridge module's log records with quillet_test::LogCapture.
#pragma once

#include <filesystem>
#include <string_view>

#include "api_bridge/api_bridge.hpp"
#include "support/log_capture.hpp"

namespace quillet_test {

inline std::filesystem::path server_fixture(std::string_view name) {
  return std::filesystem::path(QUILLET_SOURCE_DIR) / "tests/server/fixtures" / name;
}

}  // namespace quillet_test
