// The launcher page and its icon, compressed into the executable at build time.
#pragma once

#include <span>
#include <string_view>
#include <vector>

namespace quillet_lib {

struct EmbeddedAsset {
  std::string_view key;                 // "/index.html", "/icon.png"
  std::span<const unsigned char> data;  // brotli-compressed bytes
};

using EmbeddedAssets = std::vector<EmbeddedAsset>;

}  // namespace quillet_lib
