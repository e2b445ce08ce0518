// The launcher's side of the bundle server: the manifest, the update check and
// the download of a bundle archive. Blocking calls; nothing is written to
// disk, no lock is taken and no state is kept between calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bundle_manager/progress.hpp"
#include "support/http.hpp"
#include "support/result.hpp"

namespace quillet_lib::bundle_manager {

// The bundle server's description of its current bundle.
struct OtaManifest {
  std::string version;
  std::optional<std::string> min_app_version;  // "minAppVersion"
  std::string url;
  std::string sha256;
  std::string signature;
  std::optional<std::uint64_t> size;
  bool operator==(const OtaManifest&) const = default;
};

// The bundle server's answer to an update check.
struct UpdateCheck {
  bool update = false;
  std::optional<std::string> version;
  bool operator==(const UpdateCheck&) const = default;
};

extern const std::string MANIFEST_URL;
extern const std::string UPDATE_CHECK_URL;

// The largest archive accepted; exactly this many bytes still are.
inline constexpr std::uint64_t MAX_BUNDLE_BYTES = 1073741824;

Result<OtaManifest> fetch_manifest();

// Whether the bundle server offers a bundle other than the pending one. False
// without asking the server when no bundle is active.
Result<bool> update_available(std::string_view app_version);

// The archive's bytes. Reports Downloading at 0, at most every 100 ms while
// data arrives, and once at the end.
Result<std::string> download_bytes(std::string_view url, std::optional<std::uint64_t> size_hint,
                                   const ProgressFn& progress);

// An archive with the SHA-256 of its bytes, computed as they arrived; the
// digest is nothing when it could not be computed.
struct DownloadedArchive {
  std::string bytes;
  std::optional<std::string> sha256;
};

// The same operations against any server and with any time-outs (tests use
// short ones); the functions above call these with the product settings.
namespace client_detail {

struct Timing {
  http::ClientConfig server;    // manifest and update check
  http::ClientConfig download;  // bundle archives
  std::chrono::milliseconds progress_interval;
  std::uint64_t max_bundle_bytes = MAX_BUNDLE_BYTES;  // the largest archive accepted
};

const Timing& product_timing();

Result<OtaManifest> parse_manifest(std::string_view body);
Result<UpdateCheck> parse_update_check(std::string_view body);

// application/x-www-form-urlencoded: letters, digits and "*-._" stay, a blank
// becomes "+", every other byte "%XX".
std::string form_encode(std::string_view text);

Result<OtaManifest> fetch_manifest_from(std::string_view manifest_url, const Timing& timing);
Result<bool> update_available_at(std::string_view update_check_url, std::string_view app_version, const Timing& timing);
Result<std::string> download_bytes_with(std::string_view url, std::optional<std::uint64_t> size_hint,
                                        const ProgressFn& progress, const Timing& timing);
// The same download as download_bytes_with (same reports, same error texts),
// with the body hashed on the way in, so the verification need not read it
// again.
Result<DownloadedArchive> download_archive_with(std::string_view url, std::optional<std::uint64_t> size_hint,
                                                const ProgressFn& progress, const Timing& timing);

}  // namespace client_detail

}  // namespace quillet_lib::bundle_manager
