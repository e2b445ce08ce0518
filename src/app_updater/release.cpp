/*
 * Turns the update endpoint's JSON into a ReleaseDocument and picks the archive for this machine.
 * endpoint_url fills the placeholders of the endpoint template, and parse_release validates the
 * response field by field. choose_target then walks target_keys in order against the platforms
 * map, or against the top-level url and signature when no map exists. compare_release_versions
 * orders versions with build metadata as a final tie-break.
 */
#include "app_updater/release.hpp"

#include <charconv>

#include <fmt/format.h>

#include "app_updater/app_updater.hpp"
#include "logging/logging.hpp"
#include "support/url.hpp"

namespace quillet_lib::app_updater {
namespace {

// These fill the {{target}} and {{bundle_type}} placeholders and make up the target keys.
constexpr std::string_view OS_NAME = "linux";
constexpr std::string_view BUNDLE_TYPE = "app";

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement containing the pattern is not
  // replaced again.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Reads exactly n decimal digits from position at, leaving out untouched on failure; e.g. "12:34"
// from 3 with n 2 gives 34.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

bool leap(int y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

Result<std::string> text_field(const nlohmann::json& obj, const char* key) {
  // at() throws on an absent key, so callers check presence first where absence is allowed.
  const auto& v = obj.at(key);
  if (!v.is_string()) return err(fmt::format("invalid type for `{}`: expected a string", key));
  return v.get<std::string>();
}

Result<std::optional<std::string>> optional_text(const nlohmann::json& obj, const char* key) {
  // An absent key and an explicit null both give an empty optional; any other non-string value is
  // an error.
  if (!obj.contains(key) || obj.at(key).is_null()) return std::optional<std::string>();
  auto t = text_field(obj, key);
  if (!t) return t.error();
  return std::optional<std::string>(std::move(*t));
}

Status check_url(std::string_view url, std::string_view key) {
  auto parsed = parse_url(url);
  if (!parsed) return parsed.error().context(fmt::format("invalid value for `{}`: ", key));
  return {};
}

}  // namespace

std::string_view target_arch() {
#if defined(__aarch64__)
  return "aarch64";
#else
  return "x86_64";
#endif
}

std::vector<std::string> target_keys() {
  const std::string base = fmt::format("{}-{}", OS_NAME, target_arch());
  // The more specific key comes first, e.g. "linux-x86_64-app" then "linux-x86_64", and
  // choose_target tries them in this order.
  return {fmt::format("{}-{}", base, BUNDLE_TYPE), base};
}

std::string percent_encode_version(std::string_view text) {
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // Control characters, '+', DEL and every non-ASCII byte become %XX; e.g. "1.2.0+b1" becomes
    // "1.2.0%2Bb1", so the '+' is not read as a space.
    if (c < 0x20 || c == '+' || c >= 0x7f) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += ch;
    }
  }
  return out;
}

Result<std::string> endpoint_url(std::string_view endpoint, std::string_view current_version) {
  const std::string version = percent_encode_version(current_version);
  const std::string arch(target_arch());
  std::string url(endpoint);
  // Escaped placeholders are replaced before plain ones; e.g.
  // "/{{target}}/{{arch}}/{{current_version}}" becomes "/linux/x86_64/1.2.0" on an x86_64 build.
  const std::pair<std::string_view, std::string_view> fills[] = {
      {"%7B%7Bcurrent_version%7D%7D", version},
      {"%7B%7Btarget%7D%7D", OS_NAME},
      {"%7B%7Barch%7D%7D", arch},
      {"%7B%7Bbundle_type%7D%7D", BUNDLE_TYPE},
      {"{{current_version}}", version},
      {"{{target}}", OS_NAME},
      {"{{arch}}", arch},
      {"{{bundle_type}}", BUNDLE_TYPE},
  };
  for (const auto& [from, to] : fills) replace_all(url, from, to);
  // The filled URL is returned as text only after it parses.
  auto parsed = parse_url(url);
  if (!parsed) return parsed.error();
  return url;
}

Status check_rfc3339(std::string_view s) {
  // date-time = full-date ("T" / "t" / " ") partial-time time-offset
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // digits() checks its own bounds, and each size test comes before the separator it guards is
  // read.
  if (!digits(s, 0, 4, year) || s.size() < 10 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day)) {
    return err("invalid date: expected YYYY-MM-DD");
  }
  if (month < 1 || month > 12) return err("month out of range");
  static constexpr int DAYS_IN[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // February has 29 days only in leap years: day 29 passes for year 2000 but not for 1900.
  const int max_day = month == 2 && leap(year) ? 29 : DAYS_IN[month - 1];
  if (day < 1 || day > max_day) return err("day out of range");
  if (s.size() < 11 || (s[10] != 'T' && s[10] != 't' && s[10] != ' ')) return err("missing time after the date");
  if (!digits(s, 11, 2, hour) || s.size() < 19 || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
      !digits(s, 17, 2, second)) {
    return err("invalid time: expected HH:MM:SS");
  }
  // Second 60 is allowed for a leap second.
  if (hour > 23 || minute > 59 || second > 60) return err("time out of range");
  std::size_t at = 19;
  // A fraction may have any number of digits, but at least one.
  if (at < s.size() && s[at] == '.') {
    const std::size_t start = ++at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    if (at == start) return err("invalid fraction of a second");
  }
  if (at >= s.size()) return err("missing time zone offset");
  if (s[at] == 'Z' || s[at] == 'z') {
    ++at;
  } else if (s[at] == '+' || s[at] == '-') {
    int oh = 0, om = 0;
    // An offset is exactly six characters, "+HH:MM" or "-HH:MM", e.g. "+05:30"; the at + 3 test
    // keeps the colon read inside the string.
    if (!digits(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' || !digits(s, at + 4, 2, om)) {
      return err("invalid time zone offset");
    }
    if (oh > 23 || om > 59) return err("time zone offset out of range");
    at += 6;
  } else {
    return err("invalid time zone offset");
  }
  if (at != s.size()) return err("trailing input after the date and time");
  return {};
}

Result<ReleaseDocument> parse_release(const nlohmann::json& value) {
  if (!value.is_object()) return err("invalid type: expected a release object");
  ReleaseDocument doc;

  // "version" wins when both keys exist; "name" is only a fallback.
  const char* version_key = value.contains("version") ? "version" : (value.contains("name") ? "name" : nullptr);
  if (version_key == nullptr) return err("missing field `version`");
  auto version_text = text_field(value, version_key);
  if (!version_text) return version_text.error();
  std::string_view v = *version_text;
  while (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  auto version = SemVer::parse(v);
  if (!version) return version.error().context("invalid value for `version`: ");
  doc.version = std::move(*version);

  auto notes = optional_text(value, "notes");
  if (!notes) return notes.error();
  doc.notes = std::move(*notes);

  auto date = optional_text(value, "pub_date");
  if (!date) return date.error();
  if (*date) {
    if (auto ok = check_rfc3339(**date); !ok) return ok.error().context("invalid value for `pub_date`: ");
    doc.pub_date = std::move(*date);
  }

  if (value.contains("platforms") && !value.at("platforms").is_null()) {
    const auto& platforms = value.at("platforms");
    if (!platforms.is_object()) return err("invalid type for `platforms`: expected an object");
    // Entries keep the order items() yields; each needs a string url that parses and a string
    // signature.
    std::vector<std::pair<std::string, ReleasePlatform>> entries;
    for (const auto& [key, entry] : platforms.items()) {
      if (!entry.is_object()) return err(fmt::format("invalid type for `platforms.{}`: expected an object", key));
      if (!entry.contains("url")) return err(fmt::format("missing field `url` in `platforms.{}`", key));
      if (!entry.contains("signature")) return err(fmt::format("missing field `signature` in `platforms.{}`", key));
      auto url = text_field(entry, "url");
      if (!url) return url.error();
      if (auto ok = check_url(*url, "url"); !ok) return ok.error();
      auto sig = text_field(entry, "signature");
      if (!sig) return sig.error();
      entries.emplace_back(key, ReleasePlatform{std::move(*url), std::move(*sig)});
    }
    doc.platforms = std::move(entries);
  }

  // The top-level url is checked even when a platforms object exists, though choose_target then
  // ignores it.
  auto url = optional_text(value, "url");
  if (!url) return url.error();
  if (*url) {
    if (auto ok = check_url(**url, "url"); !ok) return ok.error();
  }
  doc.url = std::move(*url);
  auto sig = optional_text(value, "signature");
  if (!sig) return sig.error();
  doc.signature = std::move(*sig);
  return doc;
}

std::string describe(const ReleaseDocument& doc) {
  std::string text = fmt::format("ReleaseDocument {{ version: {}", doc.version.to_string());
  // fmt's debug format prints strings quoted; the top-level url shows only when there is no
  // platforms object.
  text += fmt::format(", notes: {}", doc.notes ? fmt::format("{:?}", *doc.notes) : "None");
  text += fmt::format(", pub_date: {}", doc.pub_date ? *doc.pub_date : "None");
  if (doc.platforms) {
    text += ", platforms: {";
    bool first = true;
    for (const auto& [key, p] : *doc.platforms) {
      text += fmt::format("{}{:?}: {{ url: {:?} }}", first ? " " : ", ", key, p.url);
      first = false;
    }
    text += " }";
  } else {
    text += fmt::format(", url: {}", doc.url ? fmt::format("{:?}", *doc.url) : "None");
  }
  text += " }";
  return text;
}

std::strong_ordering compare_release_versions(const SemVer& a, const SemVer& b) {
  if (auto c = a <=> b; c != 0) return c;
  // On a tie, a version without build metadata orders first, e.g. 1.2.0 < 1.2.0+b1; two builds
  // compare as plain text, so 1.2.0+b10 < 1.2.0+b9.
  if (a.build.empty() || b.build.empty()) return !a.build.empty() <=> !b.build.empty();
  return a.build.compare(b.build) <=> 0;
}

Result<ReleaseTarget> choose_target(const ReleaseDocument& doc, const std::vector<std::string>& keys) {
  std::string tried;
  // Without a platforms object the first key succeeds at once with the top-level url and
  // signature, which must both be set.
  for (const auto& key : keys) {
    logging::debug(TARGET, "Searching for updater target '{}' in release data", key);
    if (doc.platforms) {
      for (const auto& [name, p] : *doc.platforms) {
        if (name == key) return ReleaseTarget{key, p.url, p.signature};
      }
    } else {
      if (!doc.url) return err("the `url` field was not set on the updater response");
      if (!doc.signature) return err("the `signature` field was not set on the updater response");
      return ReleaseTarget{key, *doc.url, *doc.signature};
    }
    // Each key not found is listed quoted, e.g. "linux-x86_64-app", "linux-x86_64", in the final
    // error.
    tried += fmt::format("{}\"{}\"", tried.empty() ? "" : ", ", key);
  }
  return err(fmt::format("None of the fallback platforms `[{}]` were found in the response `platforms` object", tried));
}

}  // namespace quillet_lib::app_updater
