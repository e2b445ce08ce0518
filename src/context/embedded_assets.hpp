// The launcher page and its icon, brotli-compressed into the executable at
// build time (launcher/index.html, launcher/icon.png) and decompressed anew
// for every request that serves them.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace quillet_lib {

struct EmbeddedAsset {
  std::string_view key;                 // "/index.html", "/icon.png"
  std::span<const unsigned char> data;  // brotli-compressed bytes
};

using EmbeddedAssets = std::vector<EmbeddedAsset>;

// The compiled-in table, ordered by key.
extern const std::array<EmbeddedAsset, 2> EMBEDDED_ASSETS;

// The table that `run` hands to the application context.
EmbeddedAssets build_embedded_assets();

// The asset stored under `key`, or null.
const EmbeddedAsset* find_asset(const EmbeddedAssets& assets, std::string_view key);

// The asset's bytes, decompressed in full; fails on a stream that is not
// complete, valid brotli.
Result<std::string> decompress_asset(const EmbeddedAsset& asset);

}  // namespace quillet_lib
