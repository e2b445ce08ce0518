// The compiled-in access table: its counts, its grants and its patterns.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "context/access_table.hpp"

namespace quillet_lib {
namespace {

const AccessTable& table() {
  static const AccessTable TABLE = [] {
    auto built = build_access_table();
    EXPECT_TRUE(built.ok()) << built.error();
    return std::move(built).value();
  }();
  return TABLE;
}

std::string permission_name(std::string_view kind, std::string command) {
  for (char& c : command) {
    if (c == '_') c = '-';
  }
  return std::string(kind) + "-" + command;
}

TEST(AccessTable, ManifestsHoldTheirPermissionsAndDefaultSets) {
  struct Row {
    std::string key;
    std::size_t permissions;
    std::optional<std::size_t> default_members;
  };
  const std::vector<Row> rows = {
      {"__app-acl__", 14, std::nullopt},
      {"core", 0, 9},
      {"core:app", 32, 8},
      {"core:event", 8, 4},
      {"core:image", 10, 5},
      {"core:menu", 44, 22},
      {"core:path", 16, 8},
      {"core:resources", 2, 1},
      {"core:tray", 24, 12},
      {"core:webview", 36, 4},
      {"core:window", 158, 28},
      {"log", 2, 1},
      {"notification", 34, 17},
      {"updater", 8, 4},
  };
  ASSERT_EQ(table().manifests.size(), rows.size());
  std::size_t total = 0;
  auto it = table().manifests.begin();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.key);
    ASSERT_EQ(it->first, row.key);  // map order is the table's order
    const PermissionManifest& m = it->second;
    EXPECT_EQ(m.permissions.size(), row.permissions);
    EXPECT_TRUE(m.permission_sets.empty());
    ASSERT_EQ(m.default_set.has_value(), row.default_members.has_value());
    if (m.default_set) {
      EXPECT_EQ(m.default_set->identifier, "default");
      EXPECT_EQ(m.default_set->description, "");
      EXPECT_EQ(m.default_set->permissions.size(), *row.default_members);
      for (const auto& member : m.default_set->permissions) {
        // Members are this group's "allow-" permissions or another group's default set.
        if (row.key == "core") {
          EXPECT_TRUE(member.starts_with("core:") && member.ends_with(":default")) << member;
        } else {
          EXPECT_TRUE(member.starts_with("allow-")) << member;
          EXPECT_TRUE(m.permissions.count(member)) << member;
        }
      }
    }
    // Every command has exactly one allow- and one deny- permission, named after it.
    std::set<std::string> allowed, denied;
    for (const auto& [id, def] : m.permissions) {
      EXPECT_EQ(id, def.identifier);
      ASSERT_EQ(def.commands_allow.size() + def.commands_deny.size(), 1u) << id;
      if (!def.commands_allow.empty()) {
        EXPECT_EQ(id, permission_name("allow", def.commands_allow[0]));
        allowed.insert(def.commands_allow[0]);
      } else {
        EXPECT_EQ(id, permission_name("deny", def.commands_deny[0]));
        denied.insert(def.commands_deny[0]);
      }
    }
    EXPECT_EQ(allowed, denied);
    total += m.permissions.size();
    ++it;
  }
  EXPECT_EQ(total, 388u);
  EXPECT_EQ(table().manifests.at("core").default_set->permissions,
            (std::vector<std::string>{"core:path:default", "core:event:default", "core:window:default",
                                      "core:webview:default", "core:app:default", "core:image:default",
                                      "core:resources:default", "core:menu:default", "core:tray:default"}));
  EXPECT_EQ(table().manifests.at("updater").default_set->permissions,
            (std::vector<std::string>{"allow-check", "allow-download", "allow-install", "allow-download-and-install"}));
}

TEST(AccessTable, GrantsCoverTheDefaultSetsAndNothingElse) {
  const AccessTable& t = table();
  EXPECT_TRUE(t.app_manifest_present);
  EXPECT_TRUE(t.denials.empty());
  ASSERT_EQ(t.grants.size(), 118u);

  // Each group's granted commands are exactly its default set (plus the two extras).
  std::map<std::string, std::set<std::string>> granted;
  for (const auto& [name, grants] : t.grants) {
    if (!name.starts_with("plugin:")) {
      granted["__app-acl__"].insert(permission_name("allow", name));
      continue;
    }
    const auto bar = name.find('|');
    const std::string group = name.substr(7, bar - 7);
    granted[group == "notification" ? group : "core:" + group].insert(permission_name("allow", name.substr(bar + 1)));
  }
  std::map<std::string, std::size_t> per_group;
  for (const auto& [key, m] : t.manifests) {
    if (key == "core" || key == "__app-acl__") continue;
    std::set<std::string> expected;
    if (key != "log" && key != "updater")
      expected.insert(m.default_set->permissions.begin(), m.default_set->permissions.end());
    if (key == "core:webview") expected.insert("allow-set-webview-zoom");
    if (key == "core:window") expected.insert("allow-start-dragging");
    EXPECT_EQ(granted[key], expected) << key;
    per_group[key] = granted[key].size();
  }
  EXPECT_EQ(per_group, (std::map<std::string, std::size_t>{{"core:app", 8},
                                                           {"core:event", 4},
                                                           {"core:image", 5},
                                                           {"core:menu", 22},
                                                           {"core:path", 8},
                                                           {"core:resources", 1},
                                                           {"core:tray", 12},
                                                           {"core:webview", 5},
                                                           {"core:window", 29},
                                                           {"log", 0},
                                                           {"notification", 17},
                                                           {"updater", 0}}));
  EXPECT_EQ(granted["__app-acl__"].size(), 7u);

  // Counts of compiled patterns, and the shape of every grant.
  std::size_t origin_patterns = 0, label_patterns = 0;
  for (const auto& [name, grants] : t.grants) {
    SCOPED_TRACE(name);
    const bool launcher_only = name == "launcher_status" || name == "launcher_retry";
    ASSERT_EQ(grants.size(), launcher_only ? 1u : 3u);
    EXPECT_EQ(grants[0].origin.kind, GrantOrigin::Kind::EmbeddedPage);
    if (!launcher_only) {
      EXPECT_EQ(grants[1].origin.pattern->text, "http://127.0.0.1:47291");
      EXPECT_EQ(grants[2].origin.pattern->text, "http://localhost:5291");
    }
    for (const auto& g : grants) {
      if (g.origin.kind == GrantOrigin::Kind::RemotePage) ++origin_patterns;
      ASSERT_EQ(g.windows.size(), 1u);
      EXPECT_EQ(g.windows[0].text, "*");
      EXPECT_TRUE(g.webviews.empty());
      EXPECT_FALSE(g.scope.has_value());
      label_patterns += g.windows.size() + g.webviews.size();
    }
  }
  EXPECT_EQ(origin_patterns, 232u);
  EXPECT_EQ(label_patterns, 350u);
}

TEST(OriginPattern, MatchesSchemeHostAndPortExactly) {
  auto local = OriginPattern::compile("http://127.0.0.1:47291");
  ASSERT_TRUE(local.ok()) << local.error();
  auto dev = OriginPattern::compile("http://localhost:5291");
  ASSERT_TRUE(dev.ok()) << dev.error();
  struct Case {
    const char* url;
    bool local;
    bool dev;
  };
  const Case cases[] = {
      {"http://127.0.0.1:47291", true, false},
      {"http://127.0.0.1:47291/", true, false},
      {"http://127.0.0.1:47291/some/path?x=1#part", true, false},
      {"http://user:secret@127.0.0.1:47291/", true, false},
      {"HTTP://127.0.0.1:47291/", true, false},
      {"http://localhost:5291/", false, true},
      {"http://LOCALHOST:5291/app?q#f", false, true},
      {"http://localhost:47291/", false, false},
      {"http://127.0.0.1:5291/", false, false},
      {"http://127.0.0.1:47292/", false, false},
      {"http://127.0.0.1/", false, false},
      {"https://127.0.0.1:47291/", false, false},
      {"ws://127.0.0.1:47291/", false, false},
      {"http://127.0.0.1:47291@evil.example/", false, false},
      {"http://127.0.0.1.evil.example:47291/", false, false},
      {"velko://localhost/index.html", false, false},
      {"not a url", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(local->matches(std::string_view(c.url)), c.local) << c.url;
    EXPECT_EQ(dev->matches(std::string_view(c.url)), c.dev) << c.url;
  }
}

TEST(OriginPattern, OnlyTheHostsOfSpecialSchemesIgnoreCase) {
  const struct {
    const char* pattern;
    const char* url;
    bool matches;
  } cases[] = {
      {"http://localhost:5291", "http://LocalHost:5291/", true},
      {"HTTPS://Example.COM", "https://example.com/x", true},
      {"ws://example.com", "WS://EXAMPLE.com/", true},
      {"velko://localhost", "velko://localhost/index.html", true},
      {"velko://localhost", "VELKO://localhost/", true},
      {"velko://localhost", "velko://LOCALHOST/", false},
      {"velko://localhost", "velko://LocalHost/x", false},
      {"velko://LOCALHOST", "velko://localhost/", false},
  };
  for (const auto& c : cases) {
    auto pattern = OriginPattern::compile(c.pattern);
    ASSERT_TRUE(pattern.ok()) << c.pattern << ": " << pattern.error();
    EXPECT_EQ(pattern->matches(std::string_view(c.url)), c.matches) << c.pattern << " " << c.url;
  }
}

TEST(OriginPattern, DefaultPortAndRejectedTexts) {
  auto plain = OriginPattern::compile("http://example.com");
  ASSERT_TRUE(plain.ok());
  EXPECT_TRUE(plain->matches(std::string_view("http://example.com:80/x")));
  EXPECT_FALSE(plain->matches(std::string_view("http://example.com:8080/")));

  for (const char* text : {"http://*.example.com", "http://example.com/path", "http://a:b@example.com",
                           "http://example.com/?q", "http://example.com:*", "not a url", ""}) {
    EXPECT_FALSE(OriginPattern::compile(text).ok()) << text;
  }
}

TEST(LabelPattern, GlobsMatchTheWholeLabel) {
  struct Case {
    const char* pattern;
    const char* label;
    bool match;
  };
  const Case cases[] = {
      {"*", "", true},
      {"*", "main", true},
      {"*", "any label at all", true},
      {"main", "main", true},
      {"main", "main2", false},
      {"main", "Main", false},
      {"ma?n", "main", true},
      {"ma?n", "man", false},
      {"?", "é", true},  // one character, two bytes
      {"[mn]ain", "nain", true},
      {"[mn]ain", "rain", false},
      {"win-[0-9]", "win-7", true},
      {"win-[0-9]", "win-x", false},
      {"[!a]b", "cb", true},
      {"[!a]b", "ab", false},
      {"*-window", "settings-window", true},
      {"*-window", "settings-window2", false},
      {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "aXXbYY", false},
  };
  for (const auto& c : cases) {
    auto p = LabelPattern::compile(c.pattern);
    ASSERT_TRUE(p.ok()) << c.pattern;
    EXPECT_EQ(p->matches(c.label), c.match) << c.pattern << " vs " << c.label;
  }
  EXPECT_FALSE(LabelPattern::compile("[abc").ok());
  EXPECT_FALSE(LabelPattern::compile("x[").ok());
}

}  // namespace
}  // namespace quillet_lib
