// The launcher release document served by the bundle server, the endpoint URL
// and the choice of a newer release's archive for this machine.
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "context/semver.hpp"
#include "support/json_write.hpp"
#include "support/result.hpp"

namespace quillet_lib::app_updater {

struct ReleasePlatform {
  std::string url;
  std::string signature;
};

struct ReleaseDocument {
  SemVer version;  // leading "v" characters dropped
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  // Target key to archive, in the document's order; when present it alone counts.
  std::optional<std::vector<std::pair<std::string, ReleasePlatform>>> platforms;
  std::optional<std::string> url;
  std::optional<std::string> signature;
};

// The archive chosen for this machine.
struct ReleaseTarget {
  std::string key;
  std::string url;
  std::string signature;
};

// The processor name of the target keys: "x86_64" or "aarch64".
std::string_view target_arch();
// "linux-<arch>-app", then "linux-<arch>".
std::vector<std::string> target_keys();

// The endpoint with its placeholders ({{current_version}}, {{target}}, {{arch}},
// {{bundle_type}}, also percent-encoded) filled in; fails when the result is no URL.
Result<std::string> endpoint_url(std::string_view endpoint, std::string_view current_version);

// Control characters, "+", DEL and every non-ASCII byte as "%XX".
std::string percent_encode_version(std::string_view text);

// Checks an RFC 3339 date and time ("2026-12-01T10:00:00Z", fraction and
// offset optional forms included).
Status check_rfc3339(std::string_view text);

// Reads a JSON value as a release document.
Result<ReleaseDocument> parse_release(const nlohmann::json& value);

// A short readable form of the document for the debug log.
std::string describe(const ReleaseDocument& doc);

// Semantic-version precedence, then build metadata (none ranks lowest).
std::strong_ordering compare_release_versions(const SemVer& a, const SemVer& b);

// The first target key (logged as it is tried) with an archive and signature;
// the errors name the missing top-level field or every key tried.
Result<ReleaseTarget> choose_target(const ReleaseDocument& doc, const std::vector<std::string>& keys);

}  // namespace quillet_lib::app_updater
