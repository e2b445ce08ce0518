/*
 * Assembles the context from the launcher configuration, package metadata and access table,
 * returning the first failure. App and status-bar icons, global scripts and page isolation keep
 * their defaults.
 */
#include "context/app_context.hpp"

namespace quillet_lib {

Result<AppContext> run_inner(EmbeddedAssets assets) {
  auto config = make_launcher_config();
  if (!config) return config.error();
  auto package = make_package_metadata();
  if (!package) return package.error();
  auto access = build_access_table();
  if (!access) return access.error();

  AppContext ctx;
  ctx.config = std::move(config).value();
  ctx.embedded_assets = std::move(assets);
  ctx.default_window_icon = Icon{DEFAULT_WINDOW_ICON_RGBA, 32, 32};
  ctx.package_info = std::move(package).value();
  ctx.access_table = std::move(access).value();
  return ctx;
}

}  // namespace quillet_lib
