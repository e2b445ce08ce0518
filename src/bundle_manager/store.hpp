// The bundle store: installed bundles under the application data directory and
// the two pointer files active.json and pending.json.
//
// A third file in the same format, fallback.json, exists only while a promoted
// bundle is on trial: activate_pending writes it, naming the bundle that was
// active before, and the caller removes it (clear_fallback) once the promoted
// bundle's server is up, or once it has put both pointers back after a failed
// start. Finding it at start-up means the trial was cut short (a kill, a power
// cut, a quit during the start): resume_interrupted_trial then makes the
// bundle on trial pending again, so the boot tries it again with the same
// bundle to fall back on.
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
// Promotes the pending bundle; while a bundle was active before, records it
// in fallback.json first.
Result<Bundle> activate_pending();

// The trial of a promoted bundle is over: removes fallback.json, on disk
// before it returns, so the caller may prune what it named. Takes BUNDLE_OP.
void clear_fallback();

// The bundle fallback.json names, when it is a valid pointer.
std::optional<Bundle> fallback_bundle();

// Undoes a trial that was cut short (see above): the bundle on trial becomes
// pending again and the recorded one active, and fallback.json goes. Takes no
// lock: callers hold BUNDLE_OP.
void resume_interrupted_trial();

// The store's own files in the application data directory; the temporary
// files of their atomic writes are removed when a crash leaves them.
inline constexpr const char* ACTIVE_FILE = "active.json";
inline constexpr const char* PENDING_FILE = "pending.json";
inline constexpr const char* FALLBACK_FILE = "fallback.json";

Status validate_version(std::string_view version);
bool version_lt(std::string_view a, std::string_view b);

}  // namespace quillet_lib::bundle_manager
