// The access table as compiled-in constants, generated at build time from
// config/access-table.json by scripts/gen-access-table.py. Only
// build_access_table reads these; everything else uses the AccessTable.
#pragma once

#include <span>
#include <string_view>

namespace quillet_lib::access_data {

struct PermissionData {
  std::string_view identifier;  // "allow-launcher-status"
  std::string_view command;     // bare command name: "launcher_status"
  bool allow;                   // false for a "deny-" permission
};

struct ManifestData {
  std::string_view key;  // "__app-acl__", "core:window", "notification", ...
  std::span<const PermissionData> permissions;
  bool has_default_set;
  std::span<const std::string_view> default_members;
};

struct GrantData {
  bool embedded_page;                          // true: the application's own pages
  std::string_view remote_url;                 // otherwise: the origin pattern's text
  std::span<const std::string_view> windows;   // window-label patterns
  std::span<const std::string_view> webviews;  // web-view-label patterns
};

struct CommandGrantsData {
  std::string_view command;  // full command name
  std::span<const GrantData> grants;
};

extern const std::span<const ManifestData> MANIFESTS;
extern const std::span<const CommandGrantsData> GRANTS;
extern const std::span<const CommandGrantsData> DENIALS;

}  // namespace quillet_lib::access_data
