/*
 * Works out where a web-view download lands. download_file_name picks one of three candidate
 * names, downloads_dir reads the XDG user-dirs file and otherwise falls back to Downloads in the
 * home folder, and download_destination joins a folder with a sanitized name. It then probes
 * numbered variants until symlink_status finds nothing at the path. The functions share no state.
 */
#include "shell/user_folders.hpp"

#include <algorithm>
#include <fstream>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "support/user_dirs.hpp"

namespace quillet_lib::shell {
namespace {

// Reads XDG_DOWNLOAD_DIR="..." from user-dirs.dirs ("$HOME/..." or absolute).
std::optional<std::filesystem::path> xdg_download_dir(const std::filesystem::path& home) {
  // Without a configuration folder there is no user-dirs.dirs to read, so downloads_dir falls back
  // to home/Downloads.
  auto config = xdg_dir("XDG_CONFIG_HOME", ".config");
  if (!config) return std::nullopt;
  std::ifstream in(*config / "user-dirs.dirs");
  std::string line;
  constexpr std::string_view key = "XDG_DOWNLOAD_DIR=\"";
  while (std::getline(in, line)) {
    // Only lines shaped KEY"value" with a closing quote count. The size check keeps the substr
    // below from underflowing when the line is exactly the key with its opening quote.
    if (!line.starts_with(key) || line.size() < key.size() + 1 || line.back() != '"') continue;
    std::string value = line.substr(key.size(), line.size() - key.size() - 1);
    // For "$HOME/Dl" the rest is "/Dl", and relative_path drops the leading "/". Joining then
    // gives home/Dl rather than a root path that would replace home.
    if (value.starts_with("$HOME")) return home / std::filesystem::path(value.substr(5)).relative_path();
    // Relative values and other variables are skipped, and a later matching line still gets its
    // chance.
    if (value.starts_with("/")) return std::filesystem::path(value);
  }
  return std::nullopt;
}

std::filesystem::path safe_name(std::string_view suggested) {
  std::string name(suggested);
  // Replaced rather than cut at: the whole name the page asked for stays
  // readable, and it names one file inside the folder.
  std::replace(name.begin(), name.end(), '/', '_');
  // A NUL would end the name early in any C-string system call, so it is replaced as well.
  std::replace(name.begin(), name.end(), '\0', '_');
  // These three name no file of their own inside the folder, so they get a fixed name.
  if (name.empty() || name == "." || name == "..") return "download";
  return name;
}

// Whether the web view's suggestion is `segment` as the web view trims it:
// without its leading dots, with some characters turned into "_".
bool trimmed_from(std::string_view suggestion, std::string_view segment) {
  while (segment.starts_with('.')) segment.remove_prefix(1);
  // Lengths must match because trimming only swaps characters for "_". For example, segment ".a:b"
  // is compared as "a:b" and matches the suggestion "a_b".
  if (suggestion.empty() || suggestion.size() != segment.size()) return false;
  for (std::size_t i = 0; i < suggestion.size(); ++i) {
    if (suggestion[i] != segment[i] && suggestion[i] != '_') return false;
  }
  return true;
}

}  // namespace

std::string download_file_name(std::string_view web_view_suggestion, std::string_view attachment_name,
                               std::string_view address_segment) {
  if (!attachment_name.empty()) return std::string(attachment_name);
  // For example, suggestion "report_1.pdf" with segment "report:1.pdf" returns the segment, while
  // an unrelated suggestion keeps its own text.
  if (trimmed_from(web_view_suggestion, address_segment)) return std::string(address_segment);
  if (!web_view_suggestion.empty()) return std::string(web_view_suggestion);
  // All three may be empty, and safe_name later turns that empty name into "download".
  return std::string(address_segment);
}

std::optional<std::filesystem::path> downloads_dir() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  if (auto xdg = xdg_download_dir(*home)) return xdg;
  return *home / "Downloads";
}

std::filesystem::path download_destination(const std::optional<std::filesystem::path>& dir,
                                           std::string_view suggested_name) {
  std::filesystem::path folder;
  if (dir) {
    folder = *dir;
  } else {
    std::error_code ec;
    folder = std::filesystem::current_path(ec);
    // Without dir and without a readable current folder, the result is the bare name alone.
    if (ec) folder.clear();
  }
  const std::string name = safe_name(suggested_name).string();
  std::filesystem::path path = folder / name;
  // The stem ends at the first dot, so "a.tar.gz" gives "a (1).tar.gz" and ".bashrc" gives "
  // (1).bashrc".
  const auto dot = name.find('.');
  const std::string stem = name.substr(0, dot);
  const std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  for (unsigned n = 1;; ++n) {
    std::error_code ec;
    (void)std::filesystem::symlink_status(path, ec);
    // Any error counts as free, not only a missing entry, so the first path that cannot be
    // examined is the one returned.
    if (ec) return path;  // nothing there (or nothing readable)
    path.replace_filename(fmt::format("{} ({}){}", stem, n, ext));
  }
}

}  // namespace quillet_lib::shell
