// Filling and emptying the bundle store: installing a bundle archive, the seed
// bundle shipped in the package, the bundle to launch at start-up, and pruning
// the bundles that are neither running nor pending.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "bundle_manager/progress.hpp"
#include "bundle_manager/store.hpp"
#include "support/result.hpp"

namespace quillet_lib::bundle_manager {

// A bundle archive: a zip held whole in memory.
using ArchiveBytes = std::span<const std::uint8_t>;

// Extracts `archive` into `staging`, checks it is a bundle (server.js at its
// top), moves it into place as bundles/v<version> and writes active.json
// (`activate`) or pending.json. When `version` is already active, returns the
// active bundle without touching anything. On a thread asked to stop
// (support/stop.hpp) the extraction ends early and nothing is installed: the
// store and its pointers stay as they were. Takes no lock: callers hold
// BUNDLE_OP.
Result<Bundle> install_zip(std::string_view version, ArchiveBytes archive, bool activate, const ProgressFn& progress);

// Replaces `dest` with the contents of `archive`. Entry names that would land
// outside `dest` are refused before anything is created for them; symbolic
// links come out as regular files holding the link text. On a thread asked
// to stop it fails before its next file, leaving `dest` incomplete.
Status extract_zip_secure(ArchiveBytes archive, const std::filesystem::path& dest);

// The seed bundle's directory in the resource directory: resources/seed-bundle,
// else seed-bundle; only a directory holding both `version` and `bundle.zip`.
std::optional<std::filesystem::path> find_seed_dir(const std::filesystem::path& resource_dir);

// The seed bundle's version, trimmed; nothing when absent or not a valid version.
std::optional<std::string> seed_version(const std::filesystem::path& resource_dir);

// Installs the seed bundle without digest or signature check. Nothing when
// the package holds no seed bundle. Takes no lock: callers hold BUNDLE_OP.
Result<std::optional<Bundle>> install_seed(const std::filesystem::path& resource_dir, bool activate,
                                           const ProgressFn& progress);

// Whether the seed orders after the current version and after a newer pending one.
bool seed_is_newer(std::string_view current, std::string_view seed);

// The bundle to launch without touching the network: the active bundle, else
// the seed bundle installed as active. Holds BUNDLE_OP for the whole call,
// including while `progress` runs.
Result<Bundle> startup_bundle(const std::optional<std::filesystem::path>& resource_dir, const ProgressFn& progress);

// Deletes every bundle directory (and `staging`) except `keep` and a valid
// pending bundle. Never fails: trouble is logged and skipped.
void prune_inactive(const Bundle& keep);

}  // namespace quillet_lib::bundle_manager
