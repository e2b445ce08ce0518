// Which proxy the launcher's own requests take: the proxy environment
// variables first, else the desktop's proxy setting.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillet_lib::http {

// The proxy for a request to `url`, as curl takes it ("http://host:port",
// "socks5h://host:port", ...), or none for a direct connection.
//
// The environment comes first, read as curl reads it: "http_proxy" for http,
// "https_proxy" or "HTTPS_PROXY" for https, else "all_proxy" or "ALL_PROXY";
// hosts that "no_proxy" or "NO_PROXY" lists are reached directly ("*": all).
// When the environment names no proxy for the URL's scheme, the desktop's
// setting decides through GLib's default proxy resolver (GNOME's settings
// with their ignore list and automatic mode, or what libproxy reads on other
// desktops).
std::optional<std::string> proxy_for(std::string_view url);

// `proxy` without the user name and password it may carry, for a log.
std::string proxy_for_log(std::string_view proxy);

}  // namespace quillet_lib::http
