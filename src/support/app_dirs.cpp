/*
 * Finds the application's data folder: the configuration folder from xdg_dir joined with the
 * identifier. Nothing is created here.
 */
#include "support/app_dirs.hpp"

#include "support/user_dirs.hpp"

namespace quillet_lib {

Result<std::filesystem::path> app_data_dir(std::string_view identifier) {
  auto config = xdg_dir("XDG_CONFIG_HOME", ".config");
  if (!config) return err("Could not resolve app data directory");
  return *config / identifier;
}

}  // namespace quillet_lib
