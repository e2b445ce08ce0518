// Extraction of a bundle archive: whatever the zip holds, nothing is written
// outside the staging folder, and what lands inside is only folders and
// regular files without set-user-ID, set-group-ID or sticky bits.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "bundle_manager/install.hpp"
#include "fuzz_support.hpp"

namespace fs = std::filesystem;
using quillet_fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quillet_fuzz::Fence fence("staging", false);
  (void)quillet_lib::bundle_manager::extract_zip_secure({data, size}, fence.dest());
  fence.check_nothing_outside_dest();

  if (!fs::exists(fence.dest())) return 0;
  for (const auto& entry : fs::recursive_directory_iterator(fence.dest())) {
    struct stat st {};
    check(::lstat(entry.path().c_str(), &st) == 0, "cannot stat " + entry.path().string());
    check(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode),
          "extracted something other than a folder or a file: " + entry.path().string());
    if (S_ISREG(st.st_mode)) {
      check((st.st_mode & 07000) == 0, "an extracted file kept a special mode bit: " + entry.path().string());
    }
  }
  return 0;
}
