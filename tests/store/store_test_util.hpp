// Helpers of the bundle store tests: zip archives written with libzip's writer
// and a clean application data directory per test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bundle_manager/progress.hpp"
#include "support/log_capture.hpp"

namespace store_test {

struct ZipEntry {
  using Attributes = std::pair<std::uint8_t, std::uint32_t>;  // made-by system, external attributes

  ZipEntry(std::string name, std::string content = "", std::optional<Attributes> attributes = std::nullopt,
           bool store = false)
      : name(std::move(name)), content(std::move(content)), attributes(attributes), store(store) {}

  std::string name;  // raw bytes as stored in the archive
  std::string content;
  std::optional<Attributes> attributes;  // a regular 0644 Unix file when unset
  bool store;                            // stored instead of deflated
};

// A zip archive of `entries`, in order. Names ending in "/" are directory entries.
std::string make_zip(const std::vector<ZipEntry>& entries);

// A small bundle: server.js at the top plus a page, both marked with `marker`.
std::string bundle_zip(const std::string& marker);

std::span<const std::uint8_t> bytes(const std::string& archive);

// Replaces every occurrence of `from` by `to` (same length) in an archive's bytes.
void patch(std::string& archive, const std::string& from, const std::string& to);

// Records each progress report.
struct ProgressLog {
  std::mutex mutex;
  std::vector<quillet_lib::bundle_manager::Progress> reports;
  quillet_lib::bundle_manager::ProgressFn fn() {
    return [this](const quillet_lib::bundle_manager::Progress& p) {
      std::lock_guard lock(mutex);
      reports.push_back(p);
    };
  }
};

// The application data directory of this test process, emptied before each test.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override;
  std::filesystem::path data_dir() const;
  std::filesystem::path bundles() const { return data_dir() / "bundles"; }
  // Creates bundles/<name> with a server.js holding `marker`.
  std::filesystem::path make_bundle_dir(const std::string& name, const std::string& marker = "x");
};

quillet_lib::bundle_manager::ProgressFn no_progress();

// The permission bits of a file.
unsigned mode_of(const std::filesystem::path& path);

}  // namespace store_test
