// The launcher's configuration, fixed when it is built: identity, build, page,
// security and package settings, the self-updater's settings and the package
// metadata. Nothing reads a file or an environment variable for these.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/semver.hpp"
#include "quillet_version.hpp"
#include "support/url.hpp"

namespace quillet_lib {

struct LauncherConfig {
  // identity
  std::string product_name;
  std::string executable_name;
  std::string version;
  std::string identifier;
  // build
  Url dev_url;  // the development server; the built launcher never loads it
  std::string frontend_dir;
  // page: the shell opens no window and no status-bar icon by itself
  std::vector<std::string> windows;
  std::optional<std::string> status_bar_icon;
  bool global_api = false;
  bool private_api = false;
  // security
  std::optional<std::string> csp;
  std::optional<std::string> dev_csp;
  bool freeze_prototype = false;
  bool asset_protocol = false;
  std::vector<std::string> asset_protocol_scope;
  std::vector<std::string> capabilities;
  std::optional<std::map<std::string, std::string>> headers;
  // package
  std::vector<std::string> icons;
  std::vector<std::string> external_binaries;
  std::vector<std::string> resources;
  // plug-in settings by plug-in key; only the self-updater has any
  std::map<std::string, nlohmann::ordered_json> plugins;

  // The settings of one plug-in, or null when it has none.
  const nlohmann::ordered_json* plugin(const std::string& key) const;
};

struct PackageMetadata {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// Fixed texts of the launcher's identity.
inline constexpr const char* PRODUCT_NAME = "Quillet";
inline constexpr const char* IDENTIFIER = "com.quillet.tanager";
// The version has one source, the project version in the top CMakeLists.txt.
inline constexpr const char* VERSION_TEXT = QUILLET_VERSION_TEXT;

Result<LauncherConfig> make_launcher_config();
Result<PackageMetadata> make_package_metadata();

}  // namespace quillet_lib
