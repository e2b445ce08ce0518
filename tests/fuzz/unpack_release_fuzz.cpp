// Unpacking a launcher release (a gzip-compressed tar): whatever the archive
// holds (links, "..", absolute names, links written through), nothing is
// written outside the destination folder.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app_updater/unpack.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quillet_fuzz::Fence fence("package", true);
  (void)quillet_lib::app_updater::unpack_release(std::string_view(reinterpret_cast<const char*>(data), size),
                                                 fence.dest());
  fence.check_nothing_outside_dest();
  return 0;
}
