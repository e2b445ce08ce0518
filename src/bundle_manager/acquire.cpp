/*
 * Brings bundles from the bundle server into the store along two paths. ensure_bundle runs at
 * start-up under BUNDLE_OP for the whole call: it fetches the manifest, downloads and verifies the
 * archive, installs it as active, and falls back to the cached bundle on any failure.
 * prepare_update runs in the background and installs either a newer shipped seed or the server's
 * bundle as pending. It holds BUNDLE_OP only around each install and repeats its decision under
 * the lock. UpdateRun remembers the version last announced, so on_ready fires once per version
 * within a run.
 */
#include "bundle_manager/acquire.hpp"

#include <mutex>
#include <span>

#include "bundle_manager/install.hpp"
#include "context/build_config.hpp"
#include "crypto/verify.hpp"
#include "logging/logging.hpp"
#include "support/stop.hpp"
#include "support/text.hpp"

namespace quillet_lib::bundle_manager {
namespace {

// Built from the string's own data pointer and size, so the string must stay alive for as long as
// the result is used.
ArchiveBytes as_archive(const std::string& bytes) {
  return ArchiveBytes(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

// The manifest's archive, downloaded and checked with the product settings.
Result<std::string> download_verified(const OtaManifest& m, const ProgressFn& progress) {
  return acquire_detail::download_verified_with(m, progress, client_detail::product_timing(),
                                                build_config::BUNDLE_PUBLIC_KEY_HEX);
}

// A manifest without minAppVersion is never too old; with app "1.2.0" and minAppVersion "1.3.0",
// version_lt is true and the bundle is refused.
bool too_old(const OtaManifest& m, std::string_view app_version) {
  return m.min_app_version && version_lt(app_version, *m.min_app_version);
}

// Everything of the start-up fetch that may fail, so the caller can fall back.
Result<Bundle> fetch_and_install(std::optional<Bundle>& cached, std::string_view app_version,
                                 const ProgressFn& progress) {
  auto manifest = fetch_manifest();
  if (!manifest) return manifest.error();
  const OtaManifest& m = *manifest;
  // A cached bundle of the manifest's version is returned without any download, before the
  // minAppVersion test.
  if (cached && cached->version == m.version) return *cached;
  if (too_old(m, app_version)) {
    return err("version " + m.version + " requires Quillet " + *m.min_app_version + " or newer (this is " +
               std::string(app_version) + "); download the latest app from " +
               std::string(build_config::DOWNLOADS_PAGE));
  }
  auto bytes = download_verified(m, progress);
  if (!bytes) return bytes.error();
  // Nothing is installed or pointed at once the user has quit.
  if (stop_requested()) return err("the download was cut short: Quillet is quitting");
  // Installed as active, since start-up needs something to launch now.
  return install_zip(m.version, as_archive(*bytes), true, progress);
}

}  // namespace

Result<std::string> acquire_detail::download_verified_with(const OtaManifest& m, const ProgressFn& progress,
                                                           const client_detail::Timing& timing,
                                                           std::string_view public_key_hex) {
  auto archive = client_detail::download_archive_with(m.url, m.size, progress, timing);
  if (!archive) return archive.error();
  std::optional<std::string_view> digest;
  // The digest computed during the download lets the verification skip hashing the bytes again;
  // without it, the verification gets nothing in its place.
  if (archive->sha256) digest = *archive->sha256;
  if (auto v = crypto::verify_hashed_bundle(public_key_hex, archive->bytes, digest, m.sha256, m.signature); !v) {
    return v.error();
  }
  return std::move(archive->bytes);
}

void ignore_progress(const Progress&) {}

Result<Bundle> ensure_bundle(std::string_view app_version, const ProgressFn& progress) {
  // Held through the download as well, so a background install waits until start-up has finished.
  std::lock_guard lock(BUNDLE_OP);
  progress(Checking{});
  std::optional<Bundle> cached = installed_bundle();
  auto result = fetch_and_install(cached, app_version, progress);
  if (result) return result;
  // Any failure of the manifest, version, download or install ends here; only when nothing is
  // cached does the error reach the caller.
  if (cached) {
    logging::warn_unless_stopped(TARGET, "OTA update skipped, running cached v{}: {}", cached->version,
                                 result.error().text);
    return *cached;
  }
  return result.error().context("Couldn't download Quillet: ");
}

std::string UpdateRun::current() const {
  auto active = installed_bundle();
  return active ? active->version : running.version;
}

void UpdateRun::announce_pending(const UpdateReadyFn& on_ready) {
  auto p = pending_other_than(current());
  // Called up to three times per run; `last` keeps a version from being announced twice.
  if (!p || *p == last) return;
  logging::info(TARGET, "update ready: v{}", *p);
  on_ready(*p);
  last = *p;
}

bool UpdateRun::should_download(std::string_view m) const {
  if (m == current()) return false;
  if (auto pending = pending_bundle(); pending && pending->version == m) return false;
  // A manifest older than the shipped seed is skipped; for example, with seed "2.0.0" a manifest
  // for "1.9.0" is not downloaded.
  if (seed && version_lt(m, *seed)) return false;
  return true;
}

Status prepare_update(std::string_view app_version, const std::optional<std::filesystem::path>& resource_dir,
                      const UpdateReadyFn& on_ready) {
  auto running = installed_bundle();
  if (!running) return err("no running bundle");
  UpdateRun run{*running, {}, std::nullopt};
  if (resource_dir) run.seed = seed_version(*resource_dir);
  run.announce_pending(on_ready);

  // seed_is_newer compares against the later of the active and pending versions.
  if (run.seed && seed_is_newer(run.current(), *run.seed)) {
    std::lock_guard lock(BUNDLE_OP);
    // Another run may have installed it while this one waited for the lock.
    if (seed_is_newer(run.current(), *run.seed)) {
      auto installed = install_seed(*resource_dir, false, ignore_progress);
      if (!installed) return installed.error();
    }
  }
  run.announce_pending(on_ready);

  auto manifest = fetch_manifest();
  // A failed check is only logged; the background update reports success and changes nothing.
  if (!manifest) {
    logging::warn_unless_stopped(TARGET, "update check failed: {}", manifest.error().text);
    return {};
  }
  const OtaManifest& m = *manifest;
  if (too_old(m, app_version)) {
    logging::warn(TARGET, "bundle v{} needs Quillet {} or newer (this is {})", m.version, *m.min_app_version,
                  app_version);
    return {};
  }
  if (!run.should_download(m.version)) {
    logging::info(TARGET, "manifest v{} is already running or pending (running v{})", m.version, run.current());
  } else {
    logging::info(TARGET, "downloading Quillet {} (running v{})", m.version, run.current());
    // Downloaded outside the lock so that a long transfer does not hold up ensure_bundle; the
    // decision is tested again once the lock is taken.
    auto bytes = download_verified(m, ignore_progress);
    if (!bytes) return bytes.error();
    std::lock_guard lock(BUNDLE_OP);
    if (run.should_download(m.version)) {
      // false installs the bundle as pending, so the running bundle stays in use.
      auto installed = install_zip(m.version, as_archive(*bytes), false, ignore_progress);
      if (!installed) return installed.error();
    }
  }
  run.announce_pending(on_ready);
  return {};
}

json::Json ota_status() {
  const auto active = installed_bundle();
  std::optional<std::string> pending;
  // A pending version equal to the active one reads as none.
  if (active) pending = pending_other_than(active->version);
  json::Json out = json::Json::object();
  out["activePath"] = active ? json::Json(path_display(active->path)) : json::Json(nullptr);
  out["activeVersion"] = active ? json::Json(active->version) : json::Json(nullptr);
  out["manifestUrl"] = MANIFEST_URL;
  out["pendingVersion"] = pending ? json::Json(*pending) : json::Json(nullptr);
  return out;
}

}  // namespace quillet_lib::bundle_manager
