// Which proxies the launcher's own requests take: the proxy environment
// variables when they name any proxy, else the desktop's proxy setting.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace quillet_lib::http {

// One way to reach a URL: a proxy as curl takes it ("http://host:port",
// "socks5h://host:port", ...), or none for a direct connection.
using Route = std::optional<std::string>;

// The routes for a request to `url`, to be tried in this order: each next
// one only when the proxy before it cannot be reached.
//
// When the environment names a proxy of any scheme ("http_proxy",
// "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", and "HTTP_PROXY",
// which is never used itself: a CGI server sets it from a request header),
// it alone decides, as curl reads it: the scheme's own variable
// ("http_proxy" for http, "https_proxy" or "HTTPS_PROXY" for https), else
// "all_proxy" or "ALL_PROXY", else a direct connection; a host that
// "no_proxy" or "NO_PROXY" covers (support/no_proxy.hpp) is reached
// directly. Only when the environment names no proxy at all does the
// desktop's setting decide, through GLib's default proxy resolver (GNOME's
// settings with their ignore list and automatic mode): its proxies in its
// order, and "direct" where it lists it; a lookup that fails means a direct
// connection.
//
// The desktop's lookup (a proxy auto-configuration script may be fetched
// for it) runs on the calling thread's own private main context and is
// given up at `deadline` or when the calling thread is asked to stop
// (support/stop.hpp): then this fails, with the kind TimedOut at the
// deadline, and a text that names the cause ("the proxy lookup timed out")
// for a request's failure.
Result<std::vector<Route>> routes_for(std::string_view url, std::chrono::steady_clock::time_point deadline);

// `proxy` without the user name and password it may carry, for a log.
std::string proxy_for_log(std::string_view proxy);

// Whether `proxy` carries a user name or a password (and so credentials to
// offer).
bool proxy_has_credentials(std::string_view proxy);

// Whether `proxy` reads as a proxy's address at all, as curl reads it (a
// blank setting does not).
bool proxy_is_address(std::string_view proxy);

}  // namespace quillet_lib::http
