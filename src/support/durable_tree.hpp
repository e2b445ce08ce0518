// Putting freshly written files on disk before anything names them. A rename
// is journaled at once, but the data of a new file may reach the disk half a
// minute later: a power cut in between leaves the new name on files with no
// bytes. Whatever is about to be named by a pointer, or swapped into place,
// goes through here first.
#pragma once

#include <filesystem>

#include "support/result.hpp"

namespace quillet_lib {

// Flushes the tree at `root` to disk: every file's bytes and every folder's
// entries, `root` included. It does so by flushing the whole file system that
// holds `root`, so it also waits for other programs' unwritten data there.
// The error is "sync " followed by the path, ": " and the OS error text.
Status sync_tree(const std::filesystem::path& root);

// Starts writing a file's data to disk without waiting for it, so that a
// later sync_tree finds most of it written already and waits only for the
// rest. Failures are not reported here: the later sync reports them.
void start_writeback(int fd);

// Flushes one folder's entries, so that a rename or a deletion in it is on
// disk. Same error form.
Status sync_folder(const std::filesystem::path& dir);

}  // namespace quillet_lib
