#include "support/url.hpp"

#include <curl/curl.h>

#include "support/c_handle.hpp"

namespace quillet_lib {
namespace {

std::optional<std::string> part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(u, which, &raw, flags) != CURLUE_OK || raw == nullptr) return std::nullopt;
  const CHandle<char, curl_free> owned(raw);
  return std::string(raw);
}

}  // namespace

std::optional<unsigned> Url::port_or_default() const {
  if (port) return port;
  if (scheme == "http" || scheme == "ws") return 80u;
  if (scheme == "https" || scheme == "wss") return 443u;
  if (scheme == "ftp") return 21u;
  return std::nullopt;
}

Result<Url> parse_url(std::string_view text) {
  // curl reads a C string: whatever follows a NUL byte would be dropped
  // unseen, and "http://127.0.0.1:47291\0.evil.example/" would pass for the
  // address before the NUL.
  if (text.find('\0') != std::string_view::npos) return err("URL contains a NUL byte");
  const CHandle<CURLU, curl_url_cleanup> u(curl_url());
  if (!u) return err("out of memory");
  const std::string owned(text);
  const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return err(curl_url_strerror(rc));
  Url url;
  url.text = part(u.get(), CURLUPART_URL).value_or(owned);
  url.scheme = part(u.get(), CURLUPART_SCHEME).value_or("");
  url.host = part(u.get(), CURLUPART_HOST).value_or("");
  url.user = part(u.get(), CURLUPART_USER);
  if (auto p = part(u.get(), CURLUPART_PORT)) url.port = static_cast<unsigned>(std::stoul(*p));
  url.path = part(u.get(), CURLUPART_PATH).value_or("/");
  url.query = part(u.get(), CURLUPART_QUERY);
  url.fragment = part(u.get(), CURLUPART_FRAGMENT);
  return url;
}

std::string url_for_log(std::string_view url) {
  std::string owned(url);
  const CHandle<CURLU, curl_url_cleanup> u(curl_url());
  // curl reads up to a NUL byte: what follows it would be shown unread.
  if (!u || owned.find('\0') != std::string::npos ||
      curl_url_set(u.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return owned.find('@') == std::string::npos ? owned : "(a URL that cannot be read)";
  }
  if (!part(u.get(), CURLUPART_PASSWORD)) return owned;
  curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
  // A blank user name would stay as a bare "@".
  if (part(u.get(), CURLUPART_USER) == "") curl_url_set(u.get(), CURLUPART_USER, nullptr, 0);
  return part(u.get(), CURLUPART_URL).value_or("(a URL that cannot be read)");
}

}  // namespace quillet_lib
