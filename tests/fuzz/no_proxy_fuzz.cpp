// The no_proxy list from the environment against a request's URL. An input
// is the list, a newline and the URL. A list covers a URL exactly when one of
// its entries does, an IPv4 address is covered by no entry but "*", a range,
// or one that spells the address, and a range longer than any address covers
// nothing.
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "support/no_proxy.hpp"
#include "support/url.hpp"

using quillet_fuzz::check;
namespace http = quillet_lib::http;

namespace {

constexpr std::string_view SEPARATORS = ", \t\r\n";

std::vector<std::string_view> entries_of(std::string_view list) {
  std::vector<std::string_view> entries;
  std::size_t at = 0;
  while ((at = list.find_first_not_of(SEPARATORS, at)) != std::string_view::npos) {
    const std::size_t end = std::min(list.find_first_of(SEPARATORS, at), list.size());
    entries.push_back(list.substr(at, end - at));
    at = end;
  }
  return entries;
}

// The prefix length of a range entry ("fd00::/8", "10.0.0.0/8:80"), capped
// at 1000; none when it is not a plain number.
std::optional<unsigned> prefix_of(std::string_view entry) {
  const std::size_t slash = entry.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view digits = entry.substr(slash + 1);
  digits = digits.substr(0, digits.find(':'));
  if (digits.empty()) return std::nullopt;
  unsigned value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = std::min(value * 10 + static_cast<unsigned>(c - '0'), 1000u);
  }
  return value;
}

bool is_ipv4(const std::string& host) {
  std::array<unsigned char, 4> bytes{};
  return inet_pton(AF_INET, host.c_str(), bytes.data()) == 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = bytes.find('\n');
  if (newline == std::string_view::npos) return 0;
  const std::string_view list = bytes.substr(0, newline);
  auto url = quillet_lib::parse_url(bytes.substr(newline + 1));
  if (!url) return 0;

  const bool covered = http::no_proxy_covers(list, *url);
  bool by_one = false;
  for (const std::string_view entry : entries_of(list)) {
    if (!http::no_proxy_covers(entry, *url)) continue;
    by_one = true;
    const auto prefix = prefix_of(entry);
    check(!prefix || *prefix <= 128, "a range longer than any address covers a URL");
    // Without a range or a port, only the address itself covers an address:
    // never digits that end it.
    if (is_ipv4(url->host) && entry.find_first_of("/:") == std::string_view::npos) {
      check(entry == "*" || entry == url->host, "an entry that is not the address covers an IPv4 address");
    }
  }
  check(covered == by_one, "the list and its entries one by one disagree");
  check(http::no_proxy_covers(std::string(list) + ",*", *url), "a list ending in * does not cover every URL");
  return 0;
}
