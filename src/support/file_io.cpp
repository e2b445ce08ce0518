#include "support/file_io.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "support/os_error.hpp"
#include "support/unique_fd.hpp"

namespace quillet_lib {

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return err(last_os_error_text());
  // Read straight into the string: sized from the file's length, grown only
  // when the file turns out longer (or reports no length, as /proc files do).
  std::string bytes;
  struct stat st {};
  std::size_t want = 4096;
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) want = static_cast<std::size_t>(st.st_size) + 1;
  std::size_t filled = 0;
  while (true) {
    if (filled == bytes.size()) bytes.resize(filled == 0 ? want : filled * 2);
    const ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(last_os_error_text());
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  bytes.resize(filled);
  return bytes;
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) ::munmap(data_, size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

Result<MappedFile> map_whole_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return err(last_os_error_text());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return err(last_os_error_text());
  if (!S_ISREG(st.st_mode)) return err(os_error_text(EINVAL));
  if (st.st_size == 0) return MappedFile();
  const auto size = static_cast<std::size_t>(st.st_size);
  // Every page is wanted: populating the page tables up front costs less than
  // a fault per page later, taken by each thread that reads the bytes.
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd.get(), 0);
  if (data == MAP_FAILED) return err(last_os_error_text());
  return MappedFile(data, size);
}

}  // namespace quillet_lib
