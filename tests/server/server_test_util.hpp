// Helpers of the local-server tests: the fixture bundles and a capture of
// the api_bridge module's log records.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api_bridge/api_bridge.hpp"
#include "logging/logging.hpp"

namespace quillet_test {

inline std::filesystem::path server_fixture(std::string_view name) {
  return std::filesystem::path(QUILLET_SOURCE_DIR) / "tests/server/fixtures" / name;
}

struct LogRecord {
  quillet_lib::logging::Level level;
  std::string message;
};

// Collects the records of the target "quillet_lib::api_bridge" while it lives.
class LogCapture {
 public:
  LogCapture() {
    quillet_lib::logging::set_observer(
        [this](quillet_lib::logging::Level level, std::string_view target, std::string_view message) {
          if (target != quillet_lib::api_bridge::TARGET) return;
          std::lock_guard lock(mutex_);
          records_.push_back({level, std::string(message)});
        });
  }
  ~LogCapture() { quillet_lib::logging::set_observer(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  // The messages at one level, in order.
  std::vector<std::string> messages(quillet_lib::logging::Level level) const {
    std::vector<std::string> out;
    for (const auto& r : records()) {
      if (r.level == level) out.push_back(r.message);
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<LogRecord> records_;
};

}  // namespace quillet_test
