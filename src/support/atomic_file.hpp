// Replaces a file's contents so that a reader sees either the old bytes or the
// new ones, never a short file: a crash or power cut during the write must not
// lose the user's active bundle pointer or window geometry.
#pragma once

#include <filesystem>
#include <string_view>

#include "support/result.hpp"

namespace quillet_lib {

// Writes `bytes` to a temporary file in the same folder, flushes it to disk,
// renames it over `path` and flushes the folder. A new file gets mode 0666
// before the process's file-creation mask; an existing one keeps its mode.
// The error is the OS error text alone; callers put their own prefix before it.
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

}  // namespace quillet_lib
