// Replaces a file's contents so that a reader sees either the old bytes or the
// new ones, never a short file: a crash or power cut during the write must not
// lose the user's active bundle pointer or window geometry.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace quillet_lib {

// Told when the file is in place but its folder could not be flushed: readers
// see the new contents, yet a power cut soon after may bring the old ones
// back. The write has succeeded all the same.
using FolderSyncFailed = std::function<void(const Error&)>;

// Writes `bytes` to a temporary file in the same folder, flushes it to disk,
// renames it over `path` and flushes the folder. A new file gets mode 0666
// before the process's file-creation mask; an existing one keeps its mode.
// The error is the OS error text alone; callers put their own prefix before it.
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                         const FolderSyncFailed& on_folder_sync_failed);

// The name of the temporary file that process `pid` writes, as its `n`-th,
// before replacing the file `name`: "." name ".tmp-" pid "-" n.
std::string atomic_temp_name(std::string_view name, pid_t pid, unsigned long n);

// The writing process when `entry` is exactly such a temporary name for the
// file `name`; nothing for any other name.
std::optional<pid_t> atomic_temp_writer(std::string_view entry, std::string_view name);

// Deletes, directly in `dir`, the temporary files a killed writer left beside
// the files `names`: only names of the writer's exact pattern, and only when
// the process that wrote them is gone (a live one may be about to rename its
// file into place). Every failure is ignored.
void remove_atomic_leftovers(const std::filesystem::path& dir, std::initializer_list<std::string_view> names);

}  // namespace quillet_lib
