/*
 * Parses, prints and orders semantic versions. `parse` cuts the build metadata off at the first
 * '+', then the pre-release at the first '-' of what remains, checks each with
 * `check_identifiers`, and requires exactly three numeric dot-separated parts in the rest.
 * `to_string` rebuilds the text from the fields. `operator<=>` compares the three numbers, then
 * the pre-release identifiers one by one through `compare_identifiers`.
 */
#include "context/semver.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace quillet_lib {
namespace {

bool is_numeric(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_ident_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Rejects an empty part, a non-digit and a leading zero ("01"; a lone "0" passes). `from_chars`
// fails on a value above the uint64 range, which is reported as too large.
Result<std::uint64_t> parse_number(std::string_view s, std::string_view what) {
  if (!is_numeric(s)) return err(fmt::format("invalid {} version number: \"{}\"", what, s));
  if (s.size() > 1 && s[0] == '0') return err(fmt::format("leading zero in {} version number: \"{}\"", what, s));
  std::uint64_t v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) {
    return err(fmt::format("{} version number too large: \"{}\"", what, s));
  }
  return v;
}

// An empty string gives one empty part, and "a..b" or a trailing dot give empty parts. Callers
// rely on these empty parts to report the fault.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

Status check_identifiers(std::string_view s, std::string_view what, bool numeric_no_leading_zero) {
  for (std::string_view id : split_dots(s)) {
    if (id.empty()) return err(fmt::format("empty identifier in {}", what));
    if (!std::all_of(id.begin(), id.end(), is_ident_char)) {
      return err(fmt::format("invalid character in {}: \"{}\"", what, id));
    }
    // Only pre-release identifiers get this check; build metadata may hold "007".
    if (numeric_no_leading_zero && is_numeric(id) && id.size() > 1 && id[0] == '0') {
      return err(fmt::format("leading zero in {} identifier: \"{}\"", what, id));
    }
  }
  return {};
}

// A numeric comparison by length first is exact only because pre-release numbers have no leading
// zeros. "9" is shorter than "10", so it sorts lower, and digits longer than any integer type
// still compare.
int compare_identifiers(const std::string& a, const std::string& b) {
  const bool an = is_numeric(a), bn = is_numeric(b);
  if (an && bn) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  if (an != bn) return an ? -1 : 1;  // numeric identifiers sort before alphanumeric ones
  const int c = a.compare(b);
  return c < 0 ? -1 : (c == 0 ? 0 : 1);
}

}  // namespace

Result<SemVer> SemVer::parse(std::string_view text) {
  SemVer v;
  std::string_view rest = text;
  // The '+' is looked for first, so a '-' inside build metadata ("1.0.0+x-y") never starts a
  // pre-release.
  if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
    v.build = std::string(rest.substr(plus + 1));
    if (auto s = check_identifiers(v.build, "build metadata", false); !s) return s.error();
    rest = rest.substr(0, plus);
  }
  // The first dash ends the core, and later dashes stay inside the pre-release: "1.0.0-alpha-2"
  // has the single identifier "alpha-2".
  if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
    const std::string_view pre = rest.substr(dash + 1);
    if (auto s = check_identifiers(pre, "pre-release", true); !s) return s.error();
    for (std::string_view id : split_dots(pre)) v.pre.emplace_back(id);
    rest = rest.substr(0, dash);
  }
  const auto parts = split_dots(rest);
  if (parts.size() != 3) return err(fmt::format("expected major.minor.patch, found \"{}\"", text));
  auto major = parse_number(parts[0], "major");
  if (!major) return major.error();
  auto minor = parse_number(parts[1], "minor");
  if (!minor) return minor.error();
  auto patch = parse_number(parts[2], "patch");
  if (!patch) return patch.error();
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::string SemVer::to_string() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  for (std::size_t i = 0; i < pre.size(); ++i) {
    out += (i == 0 ? "-" : ".");
    out += pre[i];
  }
  if (!build.empty()) out += "+" + build;
  return out;
}

std::strong_ordering SemVer::operator<=>(const SemVer& o) const {
  if (auto c = major <=> o.major; c != 0) return c;
  if (auto c = minor <=> o.minor; c != 0) return c;
  if (auto c = patch <=> o.patch; c != 0) return c;
  if (pre.empty() && o.pre.empty()) return std::strong_ordering::equal;
  if (pre.empty()) return std::strong_ordering::greater;
  if (o.pre.empty()) return std::strong_ordering::less;
  for (std::size_t i = 0; i < pre.size() && i < o.pre.size(); ++i) {
    if (int c = compare_identifiers(pre[i], o.pre[i]); c != 0) {
      return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    }
  }
  // All shared identifiers are equal, so the longer list is higher: 1.0.0-alpha < 1.0.0-alpha.1.
  return pre.size() <=> o.pre.size();
}

}  // namespace quillet_lib
