// URL parsing on curl's URL API: the launcher never takes URLs apart by hand.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace quillet_lib {

struct Url {
  std::string text;  // the URL as curl normalises it
  std::string scheme;
  std::string host;
  std::optional<std::string> user;
  std::optional<unsigned> port;  // only when the URL names one
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  // The explicit port, else the scheme's default (80, 443, ...) when it has one.
  std::optional<unsigned> port_or_default() const;
};

// Parses an absolute URL with any scheme. The error is curl's description.
Result<Url> parse_url(std::string_view text);

// `url` without the password it may carry, for an error text or a log line;
// a user name stays, as it tells whose request it was. A text that is no URL
// is left out whole when it holds an "@", as whatever comes before it may be
// a password.
std::string url_for_log(std::string_view url);

}  // namespace quillet_lib
