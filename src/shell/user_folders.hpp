// The user's Downloads folder and the destination of a web-view download.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace quillet_lib::shell {

// The XDG download folder (XDG_DOWNLOAD_DIR of user-dirs.dirs), else the
// folder "Downloads" in the home folder; absent without a home folder.
std::optional<std::filesystem::path> downloads_dir();

// Where a download suggested as `suggested_name` is saved: in `dir` (else the
// current folder, else the bare name), under the first free name of "name",
// "stem (1)ext", "stem (2)ext", ..., the stem ending at the name's first ".".
// Only the last component of the suggested name is used, so a name cannot
// lead outside the folder.
std::filesystem::path download_destination(const std::optional<std::filesystem::path>& dir,
                                           std::string_view suggested_name);

}  // namespace quillet_lib::shell
