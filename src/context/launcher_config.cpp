/*
 * Fills the launcher's fixed configuration and package metadata from build-time values, and looks
 * up plugin settings by key.
 */
#include "context/launcher_config.hpp"

#include "context/build_config.hpp"

namespace quillet_lib {

// Returns null when no plugin is stored under that key.
const nlohmann::ordered_json* LauncherConfig::plugin(const std::string& key) const {
  const auto it = plugins.find(key);
  return it == plugins.end() ? nullptr : &it->second;
}

Result<LauncherConfig> make_launcher_config() {
  LauncherConfig c;
  c.product_name = PRODUCT_NAME;
  c.executable_name = "Quillet";
  c.version = VERSION_TEXT;
  c.identifier = IDENTIFIER;

  auto dev = parse_url("http://localhost:5291/");
  if (!dev) return dev.error();
  c.dev_url = std::move(dev).value();
  c.frontend_dir = "../launcher";
  c.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};
  c.external_binaries = {"binaries/node"};

  c.global_api = true;

  // The updater plugin gets an object holding an endpoints array with the one release-document
  // URL, and the updater's public key.
  nlohmann::ordered_json endpoints = nlohmann::ordered_json::array();
  endpoints.push_back(std::string(build_config::UPDATER_ENDPOINT));
  nlohmann::ordered_json updater = nlohmann::ordered_json::object();
  updater["endpoints"] = std::move(endpoints);
  updater["pubkey"] = std::string(build_config::UPDATER_PUBLIC_KEY);
  c.plugins.emplace("updater", std::move(updater));
  return c;
}

Result<PackageMetadata> make_package_metadata() {
  // Fails when VERSION_TEXT is not a valid semantic version, which stops run_inner before any
  // context is assembled.
  auto version = SemVer::parse(VERSION_TEXT);
  if (!version) return version.error();
  return PackageMetadata{PRODUCT_NAME, std::move(version).value(), "Quillet", "Quillet desktop application", "quillet"};
}

}  // namespace quillet_lib
