// Bringing bundles from the bundle server into the store: the online fetch at
// start-up, the background update that prepares a pending bundle, and the
// store's state for the pages.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "bundle_manager/client.hpp"
#include "bundle_manager/progress.hpp"
#include "bundle_manager/store.hpp"
#include "support/json_write.hpp"
#include "support/result.hpp"

namespace quillet_lib::bundle_manager {

// The progress callback of the background update: it discards every report,
// so a background update never changes what the launcher page shows.
void ignore_progress(const Progress& progress);

// Called with a pending version that is ready to be applied.
using UpdateReadyFn = std::function<void(const std::string& version)>;

// The online fetch at start-up, used when the store has nothing to launch.
// Holds BUNDLE_OP for the whole call. Falls back to the cached active bundle
// when anything fails; without one, fails with "Couldn't download Quillet: ".
Result<Bundle> ensure_bundle(std::string_view app_version, const ProgressFn& progress);

// The state of one background update run.
struct UpdateRun {
  Bundle running;                   // the active bundle when the run started
  std::string last;                 // the version last announced in this run
  std::optional<std::string> seed;  // the shipped seed's version, when readable and valid

  // The active version now, or the running one when the pointer reads as absent.
  std::string current() const;
  // Announces the pending version when it differs from the active one and
  // from the version this run announced last.
  void announce_pending(const UpdateReadyFn& on_ready);
  // Whether the manifest's bundle of version `m` is wanted.
  bool should_download(std::string_view m) const;
};

// The background update: installs a newer shipped seed or the server's
// current bundle as pending and announces it. Takes BUNDLE_OP only around each
// install, testing its decision again under the lock.
Status prepare_update(std::string_view app_version, const std::optional<std::filesystem::path>& resource_dir,
                      const UpdateReadyFn& on_ready);

// The download and both checks of a manifest's archive against any server,
// time-outs and key (benchmarks and tests); the SHA-256 is computed as the
// body arrives, the signature checked once it is complete. Nothing is
// installed; the errors are those of the download and of the verification.
namespace acquire_detail {
Result<std::string> download_verified_with(const OtaManifest& m, const ProgressFn& progress,
                                           const client_detail::Timing& timing, std::string_view public_key_hex);
}  // namespace acquire_detail

// {"activePath", "activeVersion", "manifestUrl", "pendingVersion"}, nulls
// where there is nothing. Takes no lock and makes no request.
json::Json ota_status();

}  // namespace quillet_lib::bundle_manager
