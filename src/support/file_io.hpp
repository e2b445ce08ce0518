// Whole-file reads (pointer files, the seed bundle, the saved window geometry).
#pragma once

#include <filesystem>
#include <string>

#include "support/result.hpp"

namespace quillet_lib {

// The file's bytes; the error is the OS error text alone.
Result<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace quillet_lib
