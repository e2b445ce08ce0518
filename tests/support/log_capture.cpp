/*
 * Captures log records through the logging module's observer for as long as a LogCapture lives.
 * Each public constructor forwards to the private one, which installs a lambda that keeps a record
 * only when its target matches exactly or starts with the prefix, then appends it to records_
 * under mutex_. The readers copy records_ under the same lock, and messages, lines and has all
 * work from that copy. The destructor removes the observer again.
 */
#include "support/log_capture.hpp"

#include <algorithm>
#include <utility>

namespace quillet_test {

namespace logging = quillet_lib::logging;

// The prefix is empty and prefix mode is on, and every target starts with "", so all records pass.
LogCapture::LogCapture() : LogCapture(std::string(), true) {}

LogCapture::LogCapture(std::string_view target) : LogCapture(std::string(target), false) {}

LogCapture::LogCapture(TargetPrefix targets) : LogCapture(std::move(targets.prefix), true) {}

LogCapture::LogCapture(std::string target, bool prefix) {
  logging::set_observer([this, target = std::move(target), prefix](logging::Level level, std::string_view from,
                                                                   std::string_view message) {
    // With prefix "net", both "net.http" and "network" are kept; in exact mode only "net" is.
    if (prefix ? !from.starts_with(target) : from != target) return;
    // Appends from the logging side and the readers' copies take this same lock, so they never
    // overlap.
    std::lock_guard lock(mutex_);
    records_.push_back({level, std::string(from), std::string(message)});
  });
}

LogCapture::~LogCapture() {
  // Removes the observer, whose lambda captures this, so it is not called after the capture is
  // gone.
  logging::set_observer(nullptr);
}

std::vector<LogRecord> LogCapture::records() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so callers can iterate without holding the lock.
  return records_;
}

std::vector<std::string> LogCapture::messages() const {
  std::vector<std::string> out;
  for (const auto& r : records()) out.push_back(r.message);
  return out;
}

std::vector<std::string> LogCapture::messages(logging::Level level) const {
  std::vector<std::string> out;
  for (const auto& r : records()) {
    if (r.level == level) out.push_back(r.message);
  }
  return out;
}

namespace {

std::vector<std::string> as_lines(const std::vector<LogRecord>& records) {
  std::vector<std::string> out;
  out.reserve(records.size());
  for (const auto& r : records) out.push_back(std::string(logging::level_name(r.level)) + " " + r.message);
  return out;
}

}  // namespace

std::vector<std::string> LogCapture::lines() const {
  return as_lines(records());
}

std::vector<std::string> LogCapture::take_lines() {
  std::lock_guard lock(mutex_);
  // Swaps the records out under one lock, so a record logged between the read and the clear cannot
  // be lost.
  return as_lines(std::exchange(records_, {}));
}

// Compares whole messages for equality, not substrings.
bool LogCapture::has(std::string_view message) const {
  const auto all = messages();
  return std::find(all.begin(), all.end(), message) != all.end();
}

void LogCapture::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

}  // namespace quillet_test
