// The launcher's log records, captured while a test needs them: every record,
// the records of one target, or of the targets under a prefix.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logging/logging.hpp"

namespace quillet_test {

struct LogRecord {
  quillet_lib::logging::Level level;
  std::string target;
  std::string message;
};

// Selects the targets that start with `prefix`.
struct TargetPrefix {
  std::string prefix;
};

// Holds the log's one observer from construction to destruction.
class LogCapture {
 public:
  // Every record.
  LogCapture();
  // The records of exactly `target`.
  explicit LogCapture(std::string_view target);
  explicit LogCapture(TargetPrefix targets);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const;
  // The messages, in order: all of them, or those at `level`.
  std::vector<std::string> messages() const;
  std::vector<std::string> messages(quillet_lib::logging::Level level) const;
  // Each record as "LEVEL message", in order.
  std::vector<std::string> lines() const;
  // lines(), then forgets them.
  std::vector<std::string> take_lines();
  bool has(std::string_view message) const;
  void clear();

 private:
  LogCapture(std::string target, bool prefix);

  mutable std::mutex mutex_;
  std::vector<LogRecord> records_;
};

}  // namespace quillet_test
