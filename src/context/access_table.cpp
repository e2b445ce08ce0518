/*
 * Turns the compiled-in access constants into an AccessTable and supplies the matching its grants
 * use at call time. build_access_table copies each manifest, then compiles every grant and denial
 * through make_grant, stopping at the first pattern that fails. Origin patterns compare a parsed
 * URL's scheme, host and port. Label patterns are decoded to code points once and matched by
 * bracket_end, bracket_matches and glob_match, so "?" and a bracket list each stand for one
 * character, not one byte.
 */
#include "context/access_table.hpp"

#include <fmt/format.h>

#include "context/access_data.hpp"
#include "support/text.hpp"

namespace quillet_lib {
namespace {

// The characters of a text, invalid UTF-8 read as U+FFFD.
std::u32string decode_utf8(std::string_view bytes) {
  const std::string text = utf8_lossy(bytes);
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    // The lossy text is well-formed, so every position decodes.
    const auto c = decode_utf8_at(text, i);
    out.push_back(c->value);
    i += c->length;
  }
  return out;
}

// Where the bracket list that opens at `open` ends (the index of its "]"), or
// npos when it is not closed. A "]" right after "[" or "[!" is a member.
std::size_t bracket_end(const std::u32string& p, std::size_t open) {
  // For "[]a]" the first "]" is a member and the end is index 3; for "[!]x]" the "!" and the "]"
  // are skipped and the end is index 4.
  std::size_t i = open + 1;
  if (i < p.size() && p[i] == U'!') ++i;
  if (i < p.size() && p[i] == U']') ++i;
  for (; i < p.size(); ++i) {
    if (p[i] == U']') return i;
  }
  return std::u32string::npos;
}

bool bracket_matches(const std::u32string& p, std::size_t open, std::size_t close, char32_t c) {
  std::size_t i = open + 1;
  bool negate = false;
  if (p[i] == U'!') {
    negate = true;
    ++i;
  }
  bool found = false;
  for (; i < close; ++i) {
    // A range needs a member on each side of "-" inside the list: in "[a-]" the test fails (1 + 2
    // is not below 3), so "a" and "-" are plain members. Ranges compare code points, so "a-z"
    // takes no capitals.
    if (i + 2 < close && p[i + 1] == U'-') {
      if (p[i] <= c && c <= p[i + 2]) found = true;
      i += 2;
    } else if (p[i] == c) {
      found = true;
    }
  }
  return found != negate;
}

bool glob_match(const std::u32string& p, std::size_t pi, const std::u32string& s, std::size_t si) {
  while (pi < p.size()) {
    const char32_t pc = p[pi];
    if (pc == U'*') {
      while (pi < p.size() && p[pi] == U'*') ++pi;
      if (pi == p.size()) return true;
      for (std::size_t k = si; k <= s.size(); ++k) {
        if (glob_match(p, pi, s, k)) return true;
      }
      return false;
    }
    if (si == s.size()) return false;
    if (pc == U'?') {
      ++pi;
      ++si;
    } else if (pc == U'[') {
      const std::size_t close = bracket_end(p, pi);
      if (!bracket_matches(p, pi, close, s[si])) return false;
      pi = close + 1;
      ++si;
    } else {
      if (pc != s[si]) return false;
      ++pi;
      ++si;
    }
  }
  return si == s.size();
}

Result<CommandGrant> make_grant(const access_data::GrantData& data) {
  CommandGrant grant;
  if (data.embedded_page) {
    grant.origin.kind = GrantOrigin::Kind::EmbeddedPage;
  } else {
    auto pattern = OriginPattern::compile(data.remote_url);
    if (!pattern) return pattern.error();
    grant.origin.kind = GrantOrigin::Kind::RemotePage;
    grant.origin.pattern = std::move(pattern).value();
  }
  for (std::string_view w : data.windows) {
    auto p = LabelPattern::compile(w);
    if (!p) return p.error();
    grant.windows.push_back(std::move(p).value());
  }
  for (std::string_view w : data.webviews) {
    auto p = LabelPattern::compile(w);
    if (!p) return p.error();
    grant.webviews.push_back(std::move(p).value());
  }
  return grant;
}

// Each command's grants keep their source order. A command that appears twice keeps its first
// list, since map emplace does not replace an existing key.
Status add_grants(std::span<const access_data::CommandGrantsData> source,
                  std::map<std::string, std::vector<CommandGrant>, std::less<>>& target) {
  for (const auto& entry : source) {
    std::vector<CommandGrant> grants;
    for (const auto& data : entry.grants) {
      auto grant = make_grant(data);
      if (!grant) return grant.error();
      grants.push_back(std::move(grant).value());
    }
    target.emplace(std::string(entry.command), std::move(grants));
  }
  return {};
}

}  // namespace

// The scheme is lowered before the test, so "HTTPS" counts as special and its host is folded too.
std::string comparable_host(std::string_view scheme, std::string_view host) {
  const std::string s = ascii_lower(scheme);
  const bool special = s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
  return special ? ascii_lower(host) : std::string(host);
}

Result<OriginPattern> OriginPattern::compile(std::string_view text) {
  if (text.find_first_of("*(){}+\\") != std::string_view::npos) {
    return err(fmt::format("origin pattern \"{}\": wildcards and groups are not supported", text));
  }
  auto url = parse_url(text);
  if (!url) return url.error().context(fmt::format("origin pattern \"{}\": ", text));
  if (url->user || url->query || url->fragment || (url->path != "/" && !url->path.empty())) {
    return err(fmt::format("origin pattern \"{}\" must be a scheme, a host and an optional port", text));
  }
  OriginPattern pattern;
  pattern.text = std::string(text);
  pattern.scheme = ascii_lower(url->scheme);
  pattern.host = comparable_host(pattern.scheme, url->host);
  pattern.port = url->port_or_default();
  return pattern;
}

// Only scheme, host and port are compared, so the URL's user information, path, query and fragment
// are ignored. The host is made comparable under the URL's own lowered scheme, the same way
// compile stored the pattern's host.
bool OriginPattern::matches(const Url& url) const {
  const std::string url_scheme = ascii_lower(url.scheme);
  return url_scheme == scheme && comparable_host(url_scheme, url.host) == host && url.port_or_default() == port;
}

bool OriginPattern::matches(std::string_view url) const {
  auto parsed = parse_url(url);
  return parsed && matches(*parsed);
}

// Checks only that every "[" opens a closed list. Jumping to the list's end keeps a "[" inside a
// list, as in "[[]", from being read as a new opener.
Result<LabelPattern> LabelPattern::compile(std::string_view text) {
  LabelPattern pattern;
  pattern.text = std::string(text);
  pattern.compiled = decode_utf8(text);
  for (std::size_t i = 0; i < pattern.compiled.size(); ++i) {
    if (pattern.compiled[i] != U'[') continue;
    const std::size_t close = bracket_end(pattern.compiled, i);
    if (close == std::u32string::npos) return err(fmt::format("label pattern \"{}\": unclosed \"[\"", text));
    i = close;
  }
  return pattern;
}

bool LabelPattern::matches(std::string_view label) const {
  return glob_match(compiled, 0, decode_utf8(label), 0);
}

bool GrantOrigin::fits(const CallOrigin& origin) const {
  if (kind == Kind::EmbeddedPage) return origin.kind == CallOrigin::Kind::EmbeddedPage;
  return origin.kind == CallOrigin::Kind::RemotePage && pattern && pattern->matches(origin.url);
}

// Manifests are built first, then grants, then denials. Any pattern error stops the build, and no
// partial table is returned.
Result<AccessTable> build_access_table() {
  AccessTable table;
  for (const auto& m : access_data::MANIFESTS) {
    PermissionManifest manifest;
    if (m.has_default_set) {
      PermissionSetDef set{"default", "", {}};
      for (std::string_view member : m.default_members) set.permissions.emplace_back(member);
      manifest.default_set = std::move(set);
    }
    for (const auto& p : m.permissions) {
      PermissionDef def;
      def.identifier = std::string(p.identifier);
      (p.allow ? def.commands_allow : def.commands_deny).emplace_back(p.command);
      manifest.permissions.emplace(def.identifier, std::move(def));
    }
    table.manifests.emplace(std::string(m.key), std::move(manifest));
  }
  if (auto s = add_grants(access_data::GRANTS, table.grants); !s) return s.error();
  if (auto s = add_grants(access_data::DENIALS, table.denials); !s) return s.error();
  table.app_manifest_present = table.manifests.count(std::string(APP_MANIFEST_KEY)) > 0;
  return table;
}

}  // namespace quillet_lib
