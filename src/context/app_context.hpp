// The application context handed to the window shell when the application is
// built: configuration, embedded assets, default window icon, package
// metadata, access table and the scripts run in every page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "context/access_table.hpp"
#include "context/embedded_assets.hpp"
#include "context/launcher_config.hpp"

namespace quillet_lib {

// RGBA decoding of icons/32x32.png, made at build time.
extern const std::span<const unsigned char> DEFAULT_WINDOW_ICON_RGBA;

struct Icon {
  std::span<const unsigned char> rgba;  // rows from the top, 4 bytes a pixel
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct AppContext {
  LauncherConfig config;
  EmbeddedAssets embedded_assets;
  Icon default_window_icon;
  std::optional<Icon> app_icon;
  std::optional<Icon> status_bar_icon;
  PackageMetadata package_info;
  bool page_isolation = false;
  AccessTable access_table;
  std::vector<std::string_view> global_scripts;
};

// Assembles the context; runs once, on the context thread.
Result<AppContext> run_inner(EmbeddedAssets assets);

}  // namespace quillet_lib
