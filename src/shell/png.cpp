#include "shell/png.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace quillet_lib::shell {
namespace {

std::uint32_t read_be32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | std::uint32_t(p[3]);
}

// GdkPixbuf's incremental PNG loader accepts a file cut short and leaves the
// missing rows blank, so the chunks are walked first: every chunk must be
// whole, up to the end chunk "IEND".
Status check_png_complete(std::span<const std::uint8_t> png) {
  constexpr std::size_t SIGNATURE = 8;
  constexpr std::size_t FRAME = 12;  // length, type, CRC
  std::size_t at = SIGNATURE;
  while (at <= png.size() && png.size() - at >= FRAME) {
    const std::uint64_t length = read_be32(&png[at]);
    if (length > png.size() - at - FRAME) break;
    if (std::memcmp(&png[at + 4], "IEND", 4) == 0) return {};
    at += FRAME + length;
  }
  return err("decode PNG: the image is truncated");
}

}  // namespace

Result<Image> decode_png_image(std::span<const std::uint8_t> png) {
  if (png.empty()) return err("decode PNG: no data");
  g_autoptr(GError) load_error = nullptr;
  g_autoptr(GdkPixbufLoader) loader = gdk_pixbuf_loader_new_with_type("png", &load_error);
  if (!loader) return err(fmt::format("decode PNG: {}", load_error ? load_error->message : "no PNG loader"));
  g_autoptr(GError) write_error = nullptr;
  const bool written = gdk_pixbuf_loader_write(loader, png.data(), png.size(), &write_error);
  // A loader must be closed before it goes, even after a failed write.
  g_autoptr(GError) close_error = nullptr;
  const bool closed = gdk_pixbuf_loader_close(loader, written ? &close_error : nullptr);
  if (!written || !closed) {
    const GError* e = write_error ? write_error : close_error;
    return err(fmt::format("decode PNG: {}", e ? e->message : "the image is incomplete"));
  }
  if (auto s = check_png_complete(png); !s) return s.error();
  GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader);  // owned by the loader
  if (!decoded) return err("decode PNG: the image is incomplete");
  g_autoptr(GdkPixbuf) rgba = gdk_pixbuf_get_has_alpha(decoded) ? GDK_PIXBUF(g_object_ref(decoded))
                                                                : gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0);
  if (!rgba || gdk_pixbuf_get_n_channels(rgba) != 4 || gdk_pixbuf_get_bits_per_sample(rgba) != 8) {
    return err("decode PNG: the image cannot be turned into RGBA pixels");
  }
  Image image;
  image.width = std::uint32_t(gdk_pixbuf_get_width(rgba));
  image.height = std::uint32_t(gdk_pixbuf_get_height(rgba));
  const std::size_t row = std::size_t(image.width) * 4;
  const std::size_t stride = std::size_t(gdk_pixbuf_get_rowstride(rgba));
  const guint8* pixels = gdk_pixbuf_read_pixels(rgba);
  image.rgba.resize(row * image.height);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    std::copy_n(pixels + y * stride, row, image.rgba.data() + y * row);
  }
  return image;
}

}  // namespace quillet_lib::shell
