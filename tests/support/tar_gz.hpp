// Gzip-compressed tar archives built in memory with libarchive's writer, as
// the self-updater downloads its releases.
#pragma once

#include <string>
#include <vector>

namespace quillet_test {

struct TarEntry {
  enum Kind { File, Dir, Symlink, Hardlink } kind = File;
  std::string path;
  std::string content;  // file bytes, or the link target
  int mode = 0644;
};

// The entries in their order, exactly as given (paths are not checked).
std::string make_tar_gz(const std::vector<TarEntry>& entries);

}  // namespace quillet_test
