// Text helpers for bytes that may not be UTF-8 (paths, messages from peers).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quillet_lib {

bool is_valid_utf8(std::string_view bytes);

// UTF-8 with each maximal invalid subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// How a path is shown in messages and pointer files: its bytes as UTF-8 with
// invalid sequences replaced by U+FFFD.
std::string path_display(const std::filesystem::path& path);

}  // namespace quillet_lib
