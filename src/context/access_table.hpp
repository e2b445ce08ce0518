// Which page origin may call which command: the permission manifests and the
// resolved grants, fixed when the launcher is built (config/access-table.json)
// and turned into an AccessTable once at start-up. Nothing changes it later.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"
#include "support/url.hpp"

namespace quillet_lib {

// A URL's host as origins compare it: the special schemes (http, https, ws,
// wss, ftp, file) name domains, whose case URL parsing folds; any other
// scheme's host, the application's own among them, keeps its case.
std::string comparable_host(std::string_view scheme, std::string_view host);

// An origin rule of a remote grant, compiled from a text such as
// "http://127.0.0.1:47291": the scheme, host and port must be exactly the
// text's (the port defaulting by scheme); user information, path, query and
// fragment may be anything.
struct OriginPattern {
  std::string text;
  std::string scheme;  // lower case
  std::string host;    // lower case
  std::optional<unsigned> port;

  // Only a scheme, a host, an optional port and an optional "/" are
  // understood; any other text fails, so no grant is ever wider than written.
  static Result<OriginPattern> compile(std::string_view text);

  bool matches(const Url& url) const;
  // A URL that does not parse matches nothing.
  bool matches(std::string_view url) const;
};

// A window or web-view label pattern: "*" any run of characters, "?" any one
// character, "[...]" one character of the list (with ranges "a-z" and "!" to
// negate), anything else itself; matched against the whole label.
struct LabelPattern {
  std::string text;
  std::u32string compiled;  // the pattern's characters

  static Result<LabelPattern> compile(std::string_view text);
  bool matches(std::string_view label) const;
};

// The origin of one command call.
struct CallOrigin {
  enum class Kind { EmbeddedPage, RemotePage };
  Kind kind = Kind::EmbeddedPage;
  std::string url;  // the calling page's URL (RemotePage only)

  static CallOrigin embedded_page() { return {Kind::EmbeddedPage, {}}; }
  static CallOrigin remote_page(std::string url) { return {Kind::RemotePage, std::move(url)}; }
};

struct GrantOrigin {
  enum class Kind { EmbeddedPage, RemotePage };
  Kind kind = Kind::EmbeddedPage;
  std::optional<OriginPattern> pattern;  // RemotePage only; keeps its text

  // EmbeddedPage fits embedded-page calls only; RemotePage fits a remote call
  // whose URL its pattern matches.
  bool fits(const CallOrigin& origin) const;
};

struct CommandGrant {
  GrantOrigin origin;
  std::vector<LabelPattern> windows;
  std::vector<LabelPattern> webviews;
  std::optional<std::string> scope;  // no grant of the launcher carries one
};

struct PermissionDef {
  std::string identifier;
  std::vector<std::string> commands_allow;
  std::vector<std::string> commands_deny;
};

struct PermissionSetDef {
  std::string identifier;
  std::string description;
  std::vector<std::string> permissions;  // "allow-version" or "core:path:default"
};

struct PermissionManifest {
  std::optional<PermissionSetDef> default_set;
  std::map<std::string, PermissionDef> permissions;
  std::map<std::string, PermissionSetDef> permission_sets;
};

struct AccessTable {
  std::map<std::string, PermissionManifest> manifests;                    // by group key
  std::map<std::string, std::vector<CommandGrant>, std::less<>> grants;   // by full command name
  std::map<std::string, std::vector<CommandGrant>, std::less<>> denials;  // by full command name
  bool app_manifest_present = false;
};

// The key of the application's own permission manifest.
inline constexpr std::string_view APP_MANIFEST_KEY = "__app-acl__";

// Builds the table from the compiled-in constants, compiling every origin and
// label pattern once. Fails only if a pattern does not compile.
Result<AccessTable> build_access_table();

}  // namespace quillet_lib
