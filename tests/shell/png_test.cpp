// PNG files to RGBA pixels through the one decoder both shells use; no
// display needed.
#include <gtest/gtest.h>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstring>

#include "context/app_context.hpp"
#include "shell/png.hpp"
#include "support/test_util.hpp"

namespace quillet_lib::shell {
namespace {

// A view over the string's own bytes, not a copy, so the string must outlive the span. That holds
// for the temporaries here because each decode finishes within the same expression.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string shipped_icon() {
  return quillet_test::read_file(std::filesystem::path(QUILLET_SOURCE_DIR) / "icons/32x32.png");
}

// Saves a pixbuf in `format` ("png", "jpeg") through GdkPixbuf's own writer.
std::string save(GdkPixbuf* pixbuf, const char* format) {
  // GdkPixbuf allocates the buffer; it is freed with g_free after its bytes are copied out.
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, format, &error, nullptr))
      << (error ? error->message : "");
  if (error) g_error_free(error);
  // Built with an explicit size so that PNG data containing zero bytes survives; a failed save
  // leaves an empty string.
  std::string out(buffer ? buffer : "", size);
  g_free(buffer);
  return out;
}

// memcmp compares every byte, so the two decoders must agree on each channel of all 1024 pixels.
TEST(DecodePng, TheShippedIconDecodesToTheSamePixelsAsTheBuildsOwnDecoder) {
  auto image = decode_png_image(bytes(shipped_icon()));
  ASSERT_TRUE(image.ok()) << image.error();
  EXPECT_EQ(image->width, 32u);
  EXPECT_EQ(image->height, 32u);
  ASSERT_EQ(image->rgba.size(), DEFAULT_WINDOW_ICON_RGBA.size());
  EXPECT_EQ(0, std::memcmp(image->rgba.data(), DEFAULT_WINDOW_ICON_RGBA.data(), image->rgba.size()));
}

TEST(DecodePng, AnImageWithoutAlphaComesOutOpaqueAndOddWidthsKeepNoRowPadding) {
  // 3 x 2 pixels, RGB only: GdkPixbuf pads such rows to 4 bytes.
  GdkPixbuf* rgb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 3, 2);
  ASSERT_NE(rgb, nullptr);
  guchar* pixels = gdk_pixbuf_get_pixels(rgb);
  // The row stride may exceed 3 x 3 = 9 bytes; each row is written at its stride, and any padding
  // after it is left alone.
  const int stride = gdk_pixbuf_get_rowstride(rgb);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 3; ++x) {
      pixels[y * stride + x * 3 + 0] = guchar(10 * x + y);
      pixels[y * stride + x * 3 + 1] = guchar(100 + x);
      pixels[y * stride + x * 3 + 2] = guchar(200 + y);
    }
  }
  const std::string png = save(rgb, "png");
  g_object_unref(rgb);

  auto image = decode_png_image(bytes(png));
  ASSERT_TRUE(image.ok()) << image.error();
  ASSERT_EQ(image->width, 3u);
  ASSERT_EQ(image->height, 2u);
  // 24 bytes: 3 pixels x 4 channels x 2 rows, with nothing between rows. Pixel (2, 1) sits at (1 x
  // 3 + 2) x 4 = 20 and reads 21, 102, 201, 255.
  ASSERT_EQ(image->rgba.size(), 3u * 2 * 4);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 3; ++x) {
      const std::uint8_t* p = &image->rgba[std::size_t(y * 3 + x) * 4];
      EXPECT_EQ(p[0], 10 * x + y);
      EXPECT_EQ(p[1], 100 + x);
      EXPECT_EQ(p[2], 200 + y);
      EXPECT_EQ(p[3], 255);
    }
  }
}

// Each case must fail with an error whose text starts with "decode PNG: ", checked by rfind at
// position 0.
TEST(DecodePng, AnythingButACompletePngIsAnError) {
  const std::string png = shipped_icon();
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 8, 8);
  gdk_pixbuf_fill(pixbuf, 0x336699ff);
  const std::string jpeg = save(pixbuf, "jpeg");
  g_object_unref(pixbuf);
  struct Case {
    std::string name;
    std::string data;
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"text", "this is not an image"},
      {"jpeg", jpeg},
      {"cut in the header", png.substr(0, 20)},
      {"cut in the pixels", png.substr(0, png.size() / 2)},
  };
  for (const auto& c : cases) {
    auto image = decode_png_image(bytes(c.data));
    ASSERT_FALSE(image.ok()) << c.name;
    EXPECT_EQ(image.error().text.rfind("decode PNG: ", 0), 0u) << c.name << ": " << image.error();
  }
}

TEST(DecodePng, AHeaderClaimingAnotherSizeIsRefused) {
  std::string huge = shipped_icon();
  huge[16] = '\x7f';  // width 0x7f000020, and the header's checksum no longer matches
  EXPECT_FALSE(decode_png_image(bytes(huge)).ok());
  EXPECT_FALSE(decode_png_image(bytes("GIF89a not a png at all")).ok());
}

}  // namespace
}  // namespace quillet_lib::shell
