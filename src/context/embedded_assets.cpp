/*
 * Holds the compiled-in table of brotli-compressed assets, finds entries by key and inflates one
 * on demand. decompress_asset feeds the whole compressed span to a decoder in 16 KiB output
 * chunks. Anything but a complete stream that uses up all input is an error.
 */
#include "context/embedded_assets.hpp"

#include <brotli/decode.h>

#include "support/c_handle.hpp"

namespace quillet_lib {

// Brotli streams of launcher/icon.png and launcher/index.html, written at build time.
extern const std::span<const unsigned char> ASSET_ICON_PNG_BR;
extern const std::span<const unsigned char> ASSET_INDEX_HTML_BR;

const std::array<EmbeddedAsset, 2> EMBEDDED_ASSETS{{
    {"/icon.png", ASSET_ICON_PNG_BR},
    {"/index.html", ASSET_INDEX_HTML_BR},
}};

EmbeddedAssets build_embedded_assets() {
  return EmbeddedAssets(EMBEDDED_ASSETS.begin(), EMBEDDED_ASSETS.end());
}

// A linear scan by exact key: the first match wins, and a missing key yields null.
const EmbeddedAsset* find_asset(const EmbeddedAssets& assets, std::string_view key) {
  for (const auto& asset : assets) {
    if (asset.key == key) return &asset;
  }
  return nullptr;
}

Result<std::string> decompress_asset(const EmbeddedAsset& asset) {
  const CHandle<BrotliDecoderState, BrotliDecoderDestroyInstance> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return err("out of memory");
  std::string out;
  std::size_t avail_in = asset.data.size();
  const std::uint8_t* next_in = asset.data.data();
  // All input is given at once, so needing more input means the stream is truncated. Needing more
  // output just runs another round with a fresh chunk.
  while (true) {
    std::uint8_t chunk[16384];
    std::size_t avail_out = sizeof chunk;
    std::uint8_t* next_out = chunk;
    const BrotliDecoderResult rc =
        BrotliDecoderDecompressStream(decoder.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(chunk), sizeof chunk - avail_out);
    if (rc == BROTLI_DECODER_RESULT_SUCCESS) {
      if (avail_in != 0) return err("trailing bytes after the brotli stream");
      return out;
    }
    if (rc == BROTLI_DECODER_RESULT_ERROR) {
      return err(BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder.get())));
    }
    if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return err("truncated brotli stream");
  }
}

}  // namespace quillet_lib
