// Whether a "no_proxy" list exempts a URL from the environment's proxy, by
// curl's rules and with ports.
#pragma once

#include <string_view>

#include "support/url.hpp"

namespace quillet_lib::http {

// `list` holds entries separated by commas or blanks:
// - "*": every host;
// - a host name: that host and every name under it ("example.org" and
//   ".example.org" both cover "a.example.org"); a trailing dot on either side
//   does not count; a URL that names an address is never under a name ("0.2"
//   does not cover http://10.99.0.2/);
// - an IPv4 or IPv6 address (IPv6 with or without brackets): that address;
// - an address range "10.0.0.0/8", "fd00::/8": every address in it; a prefix
//   longer than the address, or not a plain number, covers nothing;
// - a host or address with ":port" ("[::1]:8080" for IPv6): the same, only
//   on that port (the URL's own, or its scheme's default).
// Names are not resolved: an address entry covers only URLs that name the
// address.
bool no_proxy_covers(std::string_view list, const Url& url);

}  // namespace quillet_lib::http
