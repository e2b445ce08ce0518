#include "support/proxy.hpp"

#include <curl/curl.h>
#include <gio/gio.h>

#include <cstdlib>
#include <vector>

#include "support/c_handle.hpp"
#include "support/url.hpp"

namespace quillet_lib::http {
namespace {

const char* nonempty_env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// The proxy the environment names for `scheme`, in curl's order. Only the
// lower-case "http_proxy" counts for http: a web server's CGI sets
// HTTP_PROXY from a request header.
const char* env_proxy(const std::string& scheme) {
  if (scheme == "http") {
    if (const char* v = nonempty_env("http_proxy")) return v;
  } else if (scheme == "https") {
    if (const char* v = nonempty_env("https_proxy")) return v;
    if (const char* v = nonempty_env("HTTPS_PROXY")) return v;
  }
  if (const char* v = nonempty_env("all_proxy")) return v;
  return nonempty_env("ALL_PROXY");
}

// Whether the environment's "no_proxy" list names the host of `url`. GLib's
// simple resolver matches the list's forms: host names with their
// subdomains (with or without a leading "." or "*."), addresses, address
// ranges, and either with a port.
bool env_ignores(const std::string& url, const char* proxy) {
  const char* list = nonempty_env("no_proxy");
  if (list == nullptr) list = nonempty_env("NO_PROXY");
  if (list == nullptr) return false;
  std::vector<std::string> entries;
  std::vector<const char*> hosts;
  g_auto(GStrv) split = g_strsplit(list, ",", -1);
  for (gchar** at = split; *at != nullptr; ++at) {
    std::string entry = g_strstrip(*at);
    if (entry == "*") return true;
    if (!entry.empty()) entries.push_back(std::move(entry));
  }
  hosts.reserve(entries.size() + 1);
  for (const auto& entry : entries) hosts.push_back(entry.c_str());
  hosts.push_back(nullptr);
  g_autoptr(GProxyResolver) simple = g_simple_proxy_resolver_new(proxy, const_cast<gchar**>(hosts.data()));
  g_auto(GStrv) found = g_proxy_resolver_lookup(simple, url.c_str(), nullptr, nullptr);
  return found != nullptr && found[0] != nullptr && g_str_equal(found[0], "direct://");
}

// A proxy of GLib's resolver as curl takes it, or none when curl cannot use
// it. GLib's "socks" means SOCKS of any version, and GLib's SOCKS 5 leaves
// the name to the proxy: curl's "socks5h" does both.
std::optional<std::string> for_curl(std::string_view proxy) {
  const auto colon = proxy.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string scheme(proxy.substr(0, colon));
  const std::string_view rest = proxy.substr(colon);
  if (scheme == "socks" || scheme == "socks5") return "socks5h" + std::string(rest);
  if (scheme == "http" || scheme == "https" || scheme == "socks4" || scheme == "socks4a") return std::string(proxy);
  return std::nullopt;
}

// What the desktop's setting says for `url`; a failed lookup, like
// "direct://", is a direct connection.
std::optional<std::string> desktop_proxy(const std::string& url) {
  GProxyResolver* resolver = g_proxy_resolver_get_default();
  if (resolver == nullptr) return std::nullopt;
  g_auto(GStrv) proxies = g_proxy_resolver_lookup(resolver, url.c_str(), nullptr, nullptr);
  if (proxies == nullptr) return std::nullopt;
  for (gchar** at = proxies; *at != nullptr; ++at) {
    if (g_str_equal(*at, "direct://")) return std::nullopt;
    if (auto usable = for_curl(*at)) return usable;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> proxy_for(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed) return std::nullopt;
  if (const char* proxy = env_proxy(parsed->scheme)) {
    if (env_ignores(parsed->text, proxy)) return std::nullopt;
    return std::string(proxy);
  }
  return desktop_proxy(parsed->text);
}

std::string proxy_for_log(std::string_view proxy) {
  const CHandle<CURLU, curl_url_cleanup> u(curl_url());
  const std::string owned(proxy);
  // A proxy without a scheme is an HTTP proxy, for curl as for this text.
  if (!u ||
      curl_url_set(u.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME) != CURLUE_OK) {
    // Not a URL: whatever stands before an "@" may be a password.
    const auto at = owned.rfind('@');
    return at == std::string::npos ? owned : owned.substr(at + 1);
  }
  curl_url_set(u.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_OPTIONS, nullptr, 0);
  char* raw = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &raw, 0) != CURLUE_OK || raw == nullptr) return "(a proxy)";
  const CHandle<char, curl_free> text(raw);
  std::string out(raw);
  // curl writes the root path of a bare authority; a proxy has none.
  if (out.size() > 1 && out.back() == '/' && owned.back() != '/') out.pop_back();
  return out;
}

}  // namespace quillet_lib::http
