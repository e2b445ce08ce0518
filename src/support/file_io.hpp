// Whole-file reads (pointer files, the seed bundle, the saved window geometry).
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace quillet_lib {

// The file's bytes; the error is the OS error text alone.
Result<std::string> read_whole_file(const std::filesystem::path& path);

// A file's bytes mapped read-only into memory, for archives of hundreds of
// megabytes: the pages come straight from the page cache, with no copy and no
// fresh memory to clear. The mapping ends with the object. A file that is
// truncated in place while mapped ends the process with SIGBUS on access, so
// this is only for files replaced by renaming, never rewritten in place (the
// package's own files, the store's files).
class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(void* data, std::size_t size) : data_(data), size_(size) {}
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

// The whole file, mapped; an empty file gives an empty view. The error is the
// OS error text alone.
Result<MappedFile> map_whole_file(const std::filesystem::path& path);

}  // namespace quillet_lib
