// The bundle store: installed bundles under the application data directory and
// the two pointer files active.json and pending.json.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace quillet_lib::bundle_manager {

// An installed bundle: its version and its directory (absolute).
struct Bundle {
  std::string version;
  std::filesystem::path path;
  bool operator==(const Bundle&) const = default;
};

// The record of active.json and pending.json.
struct ActivePointer {
  std::string version;
  std::string path;  // display text of the bundle's directory
};

// Serialises every change to the store; reads take no lock. Not re-entrant.
extern std::mutex BUNDLE_OP;

Result<std::filesystem::path> bundles_root();

Status write_active(std::string_view version, const std::filesystem::path& dir);
Status write_pending(std::string_view version, const std::filesystem::path& dir);
void clear_pending();

std::optional<Bundle> pointer_bundle(const Result<std::filesystem::path>& pointer_file, std::string_view label);
std::optional<Bundle> installed_bundle();
std::optional<Bundle> pending_bundle();
std::optional<std::string> pending_other_than(std::string_view version);
std::optional<std::string> pending_update();

Status set_active(const Bundle& bundle);
Status set_pending(const Bundle& bundle);
Result<Bundle> activate_pending();

Status validate_version(std::string_view version);
bool version_lt(std::string_view a, std::string_view b);

}  // namespace quillet_lib::bundle_manager
