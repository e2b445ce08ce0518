// Unpacking a launcher release: a gzip-compressed tar of the package folder.
#pragma once

#include <filesystem>
#include <string_view>

#include "support/result.hpp"

namespace quillet_lib::app_updater {

// Unpacks `archive` into the existing folder `dest`, dropping the first
// element of every entry's path (the package folder's own name). Nothing is
// written outside `dest`: an entry whose path is absolute or steps up with
// "..", or that would be written through a symbolic link, fails the unpack.
// On a thread asked to stop (support/stop.hpp) it fails before its next piece
// of data, leaving `dest` incomplete.
Status unpack_release(std::string_view archive, const std::filesystem::path& dest);

}  // namespace quillet_lib::app_updater
