// The application's own URL scheme: the embedded launcher page and its icon
// under "velko://localhost". Every path that names no asset answers the
// launcher page. Plain request and answer records, so the GTK scheme handler
// and the tests call the same code.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "context/embedded_assets.hpp"

namespace quillet_lib::shell {

inline constexpr std::string_view APP_SCHEME = "velko";
inline constexpr std::string_view APP_ORIGIN = "velko://localhost";
// Log target of the asset lookups.
inline constexpr std::string_view ASSETS_TARGET = "quillet_lib::shell::assets";

struct Asset {
  std::string key;    // "/index.html"
  std::string bytes;  // decompressed
};

// Turns a request path into an asset: the path itself, then the path with
// ".html", then with "/index.html", then "/index.html" (each fallback logged
// at debug level). Empty only if even the launcher page cannot be read.
std::optional<Asset> lookup_asset(const EmbeddedAssets& assets, std::string_view path);

struct SchemeRequest {
  std::string url;  // the full request URL, e.g. "velko://localhost/icon.png"
};

struct SchemeResponse {
  int status = 200;
  std::string content_type;
  // Every header of the answer, Content-Type included.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

SchemeResponse serve_app_scheme(const EmbeddedAssets& assets, const SchemeRequest& request);

}  // namespace quillet_lib::shell
