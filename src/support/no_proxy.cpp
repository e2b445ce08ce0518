#include "support/no_proxy.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <optional>
#include <string>

namespace quillet_lib::http {
namespace {

// An IPv4 or IPv6 address as its bytes; IPv4 takes the first four.
struct Address {
  int family = 0;
  std::array<unsigned char, 16> bytes{};
  unsigned bits() const { return family == AF_INET ? 32 : 128; }
};

// Brackets are for IPv6 only: "[10.0.0.1]" is no address. Text with a NUL is
// none either: the parser would read only up to it.
std::optional<Address> parse_address(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const bool bracketed = text.size() > 2 && text.front() == '[' && text.back() == ']';
  if (bracketed) text = text.substr(1, text.size() - 2);
  const std::string owned(text);
  Address a;
  if (!bracketed && inet_pton(AF_INET, owned.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET;
    return a;
  }
  if (inet_pton(AF_INET6, owned.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET6;
    return a;
  }
  return std::nullopt;
}

// Whether the first `bits` bits agree; never for more bits than the address
// has.
bool same_prefix(const Address& a, const Address& b, unsigned bits) {
  if (a.family != b.family || bits > a.bits()) return false;
  const std::size_t whole = bits / 8;
  if (!std::equal(a.bytes.begin(), a.bytes.begin() + static_cast<std::ptrdiff_t>(whole), b.bytes.begin())) return false;
  const unsigned rest = bits % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
  return (a.bytes[whole] & mask) == (b.bytes[whole] & mask);
}

std::optional<unsigned> parse_number(std::string_view text) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string lower_without_final_dot(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  std::string out(name);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The URL's host as the entries are compared with it.
struct Target {
  std::string name;  // lower case, without brackets or a final dot
  std::optional<Address> address;
  std::optional<unsigned> port;
};

// One entry's host part against the target: a range, an address or a name.
// An address is covered by ranges and addresses only: "0.2" or "172.16" is
// no suffix of 10.99.0.2 or 10.0.172.16, as with curl.
bool host_matches(std::string_view host, const Target& target) {
  if (const auto slash = host.find('/'); slash != std::string_view::npos) {
    const auto range = parse_address(host.substr(0, slash));
    // A prefix that cannot be read, or longer than the address, covers nothing.
    const auto bits = parse_number(host.substr(slash + 1));
    return range && bits && target.address && same_prefix(*range, *target.address, *bits);
  }
  const auto address = parse_address(host);
  if (target.address) return address && same_prefix(*address, *target.address, address->bits());
  if (address) return false;
  if (!host.empty() && host.front() == '.') host.remove_prefix(1);
  const std::string name = lower_without_final_dot(host);
  if (name.empty() || target.name.size() < name.size()) return false;
  if (target.name == name) return true;
  return target.name.compare(target.name.size() - name.size(), name.size(), name) == 0 &&
         target.name[target.name.size() - name.size() - 1] == '.';
}

// Splits "host:port" and "[v6]:port"; a bare IPv6 address has no port.
std::pair<std::string_view, std::optional<unsigned>> split_port(std::string_view entry) {
  const auto colon = entry.rfind(':');
  if (colon == std::string_view::npos) return {entry, std::nullopt};
  const std::string_view host = entry.substr(0, colon);
  const bool bracketed = !host.empty() && host.front() == '[' && host.back() == ']';
  if (!bracketed && host.find(':') != std::string_view::npos) return {entry, std::nullopt};
  const auto port = parse_number(entry.substr(colon + 1));
  // "host:" or "host:x" names no port that a URL could have: it covers nothing.
  return {host, port ? port : std::optional<unsigned>(0)};
}

bool entry_matches(std::string_view entry, const Target& target) {
  const auto [host, port] = split_port(entry);
  if (port && (*port == 0 || *port != target.port)) return false;
  return host_matches(host, target);
}

}  // namespace

bool no_proxy_covers(std::string_view list, const Url& url) {
  std::string_view host = url.host;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // A zone ("fe80::1%25eth0") is the machine's own business, not the address's.
  host = host.substr(0, host.find('%'));
  const Target target{lower_without_final_dot(host), parse_address(host), url.port_or_default()};
  constexpr std::string_view SEPARATORS = ", \t\r\n";
  std::size_t at = 0;
  while (at < list.size()) {
    const auto start = list.find_first_not_of(SEPARATORS, at);
    if (start == std::string_view::npos) break;
    auto end = list.find_first_of(SEPARATORS, start);
    if (end == std::string_view::npos) end = list.size();
    const std::string_view entry = list.substr(start, end - start);
    if (entry == "*" || entry_matches(entry, target)) return true;
    at = end;
  }
  return false;
}

}  // namespace quillet_lib::http
