// PNG files to RGBA images, the same for every shell (GdkPixbuf's decoder,
// which needs no display).
#pragma once

#include <cstdint>
#include <span>

#include "shell/tray.hpp"
#include "support/result.hpp"

namespace quillet_lib::shell {

// Decodes a whole PNG file into 8-bit RGBA pixels, on the calling thread.
// Anything else, a file cut short included, is an error starting "decode PNG: ".
Result<Image> decode_png_image(std::span<const std::uint8_t> png);

}  // namespace quillet_lib::shell
