#include "support/durable_tree.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "support/os_error.hpp"
#include "support/text.hpp"
#include "support/unique_fd.hpp"

namespace quillet_lib {
namespace fs = std::filesystem;
namespace {

Status sync_failed(const fs::path& path, int error) {
  return err("sync " + path_display(path) + ": " + os_error_text(error));
}

}  // namespace

Status sync_tree(const fs::path& root) {
  // One flush of the whole file system rather than an fsync of every file:
  // on a journaling file system each fsync of a new file commits the journal
  // on its own, which for a bundle of two thousand files costs more than
  // writing the files' data itself.
  UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return sync_failed(root, errno);
  if (::syncfs(fd.get()) != 0) return sync_failed(root, errno);
  return {};
}

void start_writeback(int fd) {
  (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

Status sync_folder(const fs::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return sync_failed(dir, errno);
  if (::fsync(fd.get()) != 0) return sync_failed(dir, errno);
  return {};
}

}  // namespace quillet_lib
