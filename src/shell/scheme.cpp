/*
 * Answers requests on the application's URL scheme from the embedded assets. serve_app_scheme
 * strips the query, fragment and origin from the URL; lookup_asset percent-decodes the rest and
 * tries successive keys through load, which finds and decompresses one asset; the Content-Type
 * then comes from the found key's extension.
 */
#include "shell/scheme.hpp"

#include <curl/curl.h>

#include "logging/logging.hpp"
#include "support/c_handle.hpp"
#include "support/text.hpp"

namespace quillet_lib::shell {
namespace {

std::string percent_decode(std::string_view text) {
  if (text.empty()) return {};  // a length of 0 would make curl measure the text itself
  int length = 0;
  const CHandle<char, curl_free> decoded(
      curl_easy_unescape(nullptr, text.data(), static_cast<int>(text.size()), &length));
  // If curl cannot decode, the raw text is used unchanged; decoded bytes that are not valid UTF-8
  // are replaced by utf8_lossy.
  if (!decoded) return std::string(text);
  return utf8_lossy(std::string_view(decoded.get(), static_cast<std::size_t>(length)));
}

std::optional<Asset> load(const EmbeddedAssets& assets, const std::string& key) {
  const EmbeddedAsset* asset = find_asset(assets, key);
  if (asset == nullptr) return std::nullopt;
  auto bytes = decompress_asset(*asset);
  // A damaged asset is logged and treated like a missing one, so lookup_asset moves on to its next
  // fallback.
  if (!bytes) {
    logging::warn(ASSETS_TARGET, "asset {} does not decompress: {}", key, bytes.error().text);
    return std::nullopt;
  }
  return Asset{key, std::move(bytes).value()};
}

std::string_view content_type_of(std::string_view key) {
  if (key.ends_with(".html")) return "text/html";
  if (key.ends_with(".png")) return "image/png";
  return "application/octet-stream";
}

}  // namespace

std::optional<Asset> lookup_asset(const EmbeddedAssets& assets, std::string_view raw_path) {
  // Example: "/docs/" becomes "docs" and is tried as "/docs", "/docs.html", "/docs/index.html" and
  // finally "/index.html". One trailing slash is removed, before decoding, so an encoded slash at
  // the end stays.
  if (raw_path.ends_with('/')) raw_path.remove_suffix(1);
  std::string path = percent_decode(raw_path);
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }

  if (auto asset = load(assets, "/" + path)) return asset;
  logging::debug(ASSETS_TARGET, "Asset `{}` not found; fallback to {}.html", path, path);
  if (auto asset = load(assets, "/" + path + ".html")) return asset;
  logging::debug(ASSETS_TARGET, "Asset `{}` not found; fallback to {}/index.html", path, path);
  if (auto asset = load(assets, "/" + path + "/index.html")) return asset;
  logging::debug(ASSETS_TARGET, "Asset `{}` not found; fallback to index.html", path);
  return load(assets, "/index.html");
}

SchemeResponse serve_app_scheme(const EmbeddedAssets& assets, const SchemeRequest& request) {
  std::string_view url = request.url;
  url = url.substr(0, url.find_first_of("?#"));
  std::string_view path;
  if (url.starts_with(APP_ORIGIN) && url.size() > APP_ORIGIN.size()) path = url.substr(APP_ORIGIN.size());

  SchemeResponse response;
  auto asset = lookup_asset(assets, path);
  if (!asset) {
    // Only reachable when the launcher page itself is missing or damaged.
    response.status = 404;
    response.content_type = "text/plain";
    response.headers = {{"Content-Type", response.content_type}};
    response.body = "Not Found";
    return response;
  }
  response.status = 200;
  // Only ".html" and ".png" keys get their own type; any other key is sent as
  // application/octet-stream.
  response.content_type = std::string(content_type_of(asset->key));
  response.headers = {{"Content-Type", response.content_type},
                      {"Access-Control-Allow-Origin", std::string(APP_ORIGIN)}};
  response.body = std::move(asset->bytes);
  return response;
}

}  // namespace quillet_lib::shell
