// The user's folders on a Linux desktop, after the XDG base-directory rules.
#pragma once

#include <filesystem>
#include <optional>

namespace quillet_lib {

// HOME when set and not empty, else the home folder of the user database.
std::optional<std::filesystem::path> home_dir();

// The XDG folder named by `variable` when it is set to an absolute path, else
// the home folder joined with `fallback` (for example ".config").
std::optional<std::filesystem::path> xdg_dir(const char* variable, const char* fallback);

}  // namespace quillet_lib
