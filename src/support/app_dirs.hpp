// The application's own folder among the user's folders.
#pragma once

#include <filesystem>
#include <string_view>

#include "support/result.hpp"

namespace quillet_lib {

// The XDG configuration folder joined with the application's identifier (its
// pointer files, bundles, logs of the local server and window geometry). Fails
// with "Could not resolve app data directory" without a home folder.
Result<std::filesystem::path> app_data_dir(std::string_view identifier);

}  // namespace quillet_lib
