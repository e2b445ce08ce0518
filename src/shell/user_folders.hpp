// The user's Downloads folder and the destination of a web-view download.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillet_lib::shell {

// The XDG download folder (XDG_DOWNLOAD_DIR of user-dirs.dirs), else the
// folder "Downloads" in the home folder; absent without a home folder.
std::optional<std::filesystem::path> downloads_dir();

// The name a download is saved under, from what the page and the response
// ask for: the web view's suggestion (the link's download attribute, else
// the response's file name, else the address's), the response's
// Content-Disposition file name when it is an attachment, and the last
// segment of the address (percent-decoded). The web view hands the attribute
// only where no attachment file name overrides it, and it trims its
// suggestion: leading dots go, a "/" cuts the name, some characters become
// "_". So the response's own name wins when it has one, and the address's
// segment when the suggestion is only that segment trimmed; otherwise the
// suggestion. Empty when none gives a name.
std::string download_file_name(std::string_view web_view_suggestion, std::string_view attachment_name,
                               std::string_view address_segment);

// Where a download suggested as `suggested_name` is saved: in `dir` (else the
// current folder, else the bare name), under the first free name of "name",
// "stem (1)ext", "stem (2)ext", ..., the stem ending at the name's first ".".
// A "/" or NUL in the suggested name becomes "_", so a name cannot lead
// outside the folder; an empty name, "." and ".." become "download".
std::filesystem::path download_destination(const std::optional<std::filesystem::path>& dir,
                                           std::string_view suggested_name);

}  // namespace quillet_lib::shell
