// The embedded assets and the application's own scheme: what each request
// answers, the fallbacks with their log records, and the compressed table.
#include <gtest/gtest.h>

#include <brotli/encode.h>

#include <string>
#include <vector>

#include "context/embedded_assets.hpp"
#include "logging/logging.hpp"
#include "shell/scheme.hpp"
#include "support/log_capture.hpp"
#include "support/test_util.hpp"

namespace quillet_lib::shell {
namespace {

// Reads a launcher file from the source tree, to serve as the reference for the embedded copy.
std::string source_file(const char* name) {
  return quillet_test::read_file(std::filesystem::path(QUILLET_SOURCE_DIR) / "launcher" / name);
}

TEST(EmbeddedAssets, HoldTheLauncherPageAndIconCompressed) {
  const EmbeddedAssets assets = build_embedded_assets();
  // Keys are expected in sorted order, with /icon.png before /index.html.
  ASSERT_EQ(assets.size(), 2u);
  EXPECT_EQ(assets[0].key, "/icon.png");
  EXPECT_EQ(assets[1].key, "/index.html");

  const std::string page = source_file("index.html");
  const std::string icon = source_file("icon.png");
  for (const auto& [key, original] : {std::pair{"/index.html", page}, std::pair{"/icon.png", icon}}) {
    const EmbeddedAsset* asset = find_asset(assets, key);
    ASSERT_NE(asset, nullptr) << key;
    // A stored copy equal to the source would mean it was not compressed. Decompressing must give
    // the source back byte for byte.
    EXPECT_NE(std::string_view(reinterpret_cast<const char*>(asset->data.data()), asset->data.size()), original)
        << key << " is stored uncompressed";
    auto bytes = decompress_asset(*asset);
    ASSERT_TRUE(bytes.ok()) << bytes.error();
    EXPECT_EQ(*bytes, original) << key;
  }
  // The page compresses well; the icon is already compressed PNG data.
  EXPECT_LT(find_asset(assets, "/index.html")->data.size(), page.size() / 2);

  // The icon: PNG, 256 x 256, 8 bits a channel, RGBA.
  ASSERT_GT(icon.size(), 33u);
  EXPECT_EQ(icon.substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(icon.substr(12, 4), "IHDR");
  EXPECT_EQ(icon.substr(16, 8), std::string("\0\0\1\0\0\0\1\0", 8));
  EXPECT_EQ(icon[24], 8);
  EXPECT_EQ(icon[25], 6);
}

TEST(EmbeddedAssets, DamagedStreamsDoNotDecompress) {
  // Three damaged forms of the page's stream must fail: its first half, six bytes that are no
  // stream at all, and the whole stream followed by one extra byte.
  const EmbeddedAsset& page = EMBEDDED_ASSETS[1];
  const auto half = page.data.first(page.data.size() / 2);
  const std::vector<unsigned char> truncated(half.begin(), half.end());
  EXPECT_FALSE(decompress_asset({"/x", truncated}).ok());
  const std::vector<unsigned char> garbage = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc};
  EXPECT_FALSE(decompress_asset({"/x", garbage}).ok());
  std::vector<unsigned char> trailing(page.data.begin(), page.data.end());
  trailing.push_back(0);
  EXPECT_FALSE(decompress_asset({"/x", trailing}).ok());
}

TEST(AppScheme, AnswersEveryRequestWithAnAsset) {
  const EmbeddedAssets assets = build_embedded_assets();
  const std::string page = source_file("index.html");
  const std::string icon = source_file("icon.png");
  // Every request answers 200 with either the page or the icon. Query and fragment are ignored,
  // and a trailing slash and percent escapes are resolved, so %69con.png reaches the icon. An
  // unknown path falls back to the page with one DEBUG record per candidate tried. A request for
  // another scheme or host gets the page with no record.
  const struct {
    const char* url;
    bool is_icon;
    std::vector<std::string> records;
  } cases[] = {
      {"velko://localhost", false, {}},
      {"velko://localhost/", false, {}},
      {"velko://localhost/index.html", false, {}},
      {"velko://localhost/index.html?from=/icon.png", false, {}},
      {"velko://localhost/icon.png", true, {}},
      {"velko://localhost/icon.png?size=2#top", true, {}},
      {"velko://localhost/icon.png#top", true, {}},
      {"velko://localhost/icon.png/", true, {}},
      {"velko://localhost/%69con.png", true, {}},
      {"velko://localhost/index", false, {"DEBUG Asset `index` not found; fallback to index.html"}},
      {"velko://localhost/settings",
       false,
       {"DEBUG Asset `settings` not found; fallback to settings.html",
        "DEBUG Asset `settings` not found; fallback to settings/index.html",
        "DEBUG Asset `settings` not found; fallback to index.html"}},
      {"velko://localhost/a%20b%ff",
       false,
       {"DEBUG Asset `a b\xEF\xBF\xBD` not found; fallback to a b\xEF\xBF\xBD.html",
        "DEBUG Asset `a b\xEF\xBF\xBD` not found; fallback to a b\xEF\xBF\xBD/index.html",
        "DEBUG Asset `a b\xEF\xBF\xBD` not found; fallback to index.html"}},
      {"http://127.0.0.1:47291/icon.png", false, {}},
      {"velko://other/icon.png", false, {}},
  };
  // Captures records of the assets target, so each case can take exactly its own lines.
  quillet_test::LogCapture records(ASSETS_TARGET);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const SchemeResponse r = serve_app_scheme(assets, SchemeRequest{c.url});
    EXPECT_EQ(r.status, 200);
    const std::string type = c.is_icon ? "image/png" : "text/html";
    EXPECT_EQ(r.content_type, type);
    EXPECT_EQ(r.headers, (std::vector<std::pair<std::string, std::string>>{
                             {"Content-Type", type}, {"Access-Control-Allow-Origin", "velko://localhost"}}));
    EXPECT_TRUE(r.body == (c.is_icon ? icon : page));
    EXPECT_EQ(records.take_lines(), c.records);
  }
}

std::vector<unsigned char> brotli(std::string_view text) {
  // The buffer is the encoder's bound plus some slack. size goes in as the capacity and comes back
  // as the number of bytes written, which the resize keeps.
  std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
  out.resize(size);
  return out;
}

TEST(AppScheme, FallbacksInOrder) {
  const auto home = brotli("home");
  const auto docs = brotli("docs");
  const auto guide = brotli("guide");
  const std::vector<unsigned char> broken = {1, 2, 3, 4, 5};
  // Small real Brotli streams plus one broken entry let each fallback step be seen on its own.
  const EmbeddedAssets assets = {
      {"/index.html", home}, {"/docs.html", docs}, {"/guide/index.html", guide}, {"/broken", broken}};
  // records counts the DEBUG lines, one per candidate tried before the match. /docs finds
  // docs.html on the first fallback, and /guide only after guide.html fails. Paths that match
  // nothing log all three before landing on /index.html, while the empty path reaches it directly.
  const struct {
    const char* path;
    const char* key;
    const char* body;
    std::size_t records;
  } cases[] = {
      {"", "/index.html", "home", 0},
      {"/docs.html", "/docs.html", "docs", 0},
      {"/docs", "/docs.html", "docs", 1},
      {"docs", "/docs.html", "docs", 1},
      {"/guide", "/guide/index.html", "guide", 2},
      {"/guide/", "/guide/index.html", "guide", 2},
      {"/%67uide", "/guide/index.html", "guide", 2},
      {"/broken", "/index.html", "home", 3},  // a stream that does not decompress is not found
      {"/../index.html", "/index.html", "home", 3},
      {"//", "/index.html", "home", 3},
  };
  quillet_test::LogCapture records(ASSETS_TARGET);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto asset = lookup_asset(assets, c.path);
    ASSERT_TRUE(asset.has_value());
    EXPECT_EQ(asset->key, c.key);
    EXPECT_EQ(asset->bytes, c.body);
    const auto seen = records.take_lines();
    std::size_t debug = 0;
    for (const auto& r : seen) debug += r.starts_with("DEBUG ");
    EXPECT_EQ(debug, c.records);
  }
  // Without the launcher page in the table nothing is found; the scheme says so.
  const EmbeddedAssets no_page = {{"/docs.html", docs}};
  // Without /index.html the last fallback fails too, so the lookup gives nothing and the scheme
  // answers 404.
  EXPECT_FALSE(lookup_asset(no_page, "/missing").has_value());
  const SchemeResponse r = serve_app_scheme(no_page, SchemeRequest{"velko://localhost/missing"});
  EXPECT_EQ(r.status, 404);
}

}  // namespace
}  // namespace quillet_lib::shell
