// Shared pieces of the client test programs.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "bundle_manager/client.hpp"
#include "support/test_util.hpp"

namespace quillet_test {

// A bundle directory with a server.js, under `root`.
inline std::filesystem::path make_bundle_dir(const std::filesystem::path& root, std::string_view version) {
  auto dir = root / ("v" + std::string(version));
  std::filesystem::create_directories(dir);
  write_file(dir / "server.js", "// test bundle\n");
  return dir;
}

}  // namespace quillet_test
