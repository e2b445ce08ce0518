#include "bundle_manager/store.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "bundle_manager/progress.hpp"
#include "context/launcher_config.hpp"
#include "logging/logging.hpp"
#include "support/app_dirs.hpp"
#include "support/atomic_file.hpp"
#include "support/durable_tree.hpp"
#include "support/file_io.hpp"
#include "support/json_record.hpp"
#include "support/json_write.hpp"
#include "support/os_error.hpp"
#include "support/text.hpp"

namespace quillet_lib::bundle_manager {

std::mutex BUNDLE_OP;

namespace {

namespace fs = std::filesystem;

constexpr const char* NOTHING_TO_REFRESH = "No update is ready to refresh.";

const json::Schema POINTER_SCHEMA{
    "struct ActivePointer",
    {{"version", json::Type::String, true}, {"path", json::Type::String, true}},
    2,
    2,
};

Result<fs::path> data_file(const char* name) {
  auto dir = app_data_dir(IDENTIFIER);
  if (!dir) return dir.error();
  return *dir / name;
}

void remove_data_file(const char* name) {
  auto file = data_file(name);
  if (file) ::unlink(file->c_str());
}

// A record was written or removed, but its folder did not reach the disk: the
// change holds until a power cut, which may bring the previous record back.
void warn_not_durable(const Error& e) {
  logging::warn(TARGET, "a change to the bundle records may not survive a power cut: {}", e.text);
}

Status write_pointer(const char* file_name, std::string_view version, const fs::path& dir) {
  auto data_dir = app_data_dir(IDENTIFIER);
  if (!data_dir) return data_dir.error();
  std::error_code ec;
  fs::create_directories(*data_dir, ec);
  if (ec) return err("create data dir: " + os_error_text(ec.value()));

  json::Json pointer = json::Json::object();
  pointer["version"] = std::string(version);
  pointer["path"] = path_display(dir);
  const std::string bytes = json::to_pretty(pointer);

  auto target = data_file(file_name);
  if (!target) return target.error();
  // Replaced whole through a temporary file: a crash mid-write must never
  // leave a short active.json behind, which would read as "nothing installed".
  return write_file_atomic(*target, bytes, warn_not_durable);
}

// One segment of a version as a number; anything that is not a plain decimal
// number fitting 64 bits counts as 0.
std::uint64_t segment_value(std::string_view segment) {
  if (segment.empty()) return 0;
  std::uint64_t value = 0;
  for (const char c : segment) {
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

std::vector<std::uint64_t> version_numbers(std::string_view v) {
  v = v.substr(0, v.find_first_of("-+"));
  std::vector<std::uint64_t> numbers;
  while (true) {
    const auto dot = v.find('.');
    numbers.push_back(segment_value(v.substr(0, dot)));
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return numbers;
}

bool allowed_version_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '+' ||
         c == '_' || c == '-';
}

// A text in quoted form for error and log texts: in double quotation marks,
// with quotation marks, backslashes and control characters escaped.
std::string quoted_form(std::string_view text) {
  const std::string valid = utf8_lossy(text);
  std::string out = "\"";
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const auto c = static_cast<unsigned char>(valid[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else if (c == 0xC2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) <= 0x9F) {
      // U+0080 to U+009F, the second block of control characters.
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(valid[i + 1]));
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out += "\"";
  return out;
}

}  // namespace

Result<fs::path> bundles_root() {
  auto data_dir = app_data_dir(IDENTIFIER);
  if (!data_dir) return data_dir.error();
  fs::path root = *data_dir / "bundles";
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return err("create bundles dir: " + os_error_text(ec.value()));
  return root;
}

Status write_active(std::string_view version, const fs::path& dir) {
  return write_pointer(ACTIVE_FILE, version, dir);
}

Status write_pending(std::string_view version, const fs::path& dir) {
  return write_pointer(PENDING_FILE, version, dir);
}

void clear_pending() {
  remove_data_file(PENDING_FILE);
}

std::optional<Bundle> pointer_bundle(const Result<fs::path>& pointer_file, std::string_view label) {
  if (!pointer_file) return std::nullopt;
  auto text = read_whole_file(*pointer_file);
  if (!text) return std::nullopt;
  auto record = json::read_record(*text, POINTER_SCHEMA);
  if (!record) return std::nullopt;
  Bundle bundle{record->str(0), fs::path(record->str(1))};
  std::error_code ec;
  if (fs::is_regular_file(bundle.path / "server.js", ec)) return bundle;
  logging::warn(TARGET, "{} bundle has no {} ({}); ignoring pointer", label, "server.js", record->str(1));
  return std::nullopt;
}

std::optional<Bundle> installed_bundle() {
  return pointer_bundle(data_file(ACTIVE_FILE), "cached");
}

std::optional<Bundle> pending_bundle() {
  return pointer_bundle(data_file(PENDING_FILE), "pending");
}

std::optional<Bundle> fallback_bundle() {
  auto file = data_file(FALLBACK_FILE);
  std::error_code ec;
  if (!file || !fs::exists(*file, ec)) return std::nullopt;
  return pointer_bundle(file, "fall-back");
}

std::optional<std::string> pending_other_than(std::string_view version) {
  auto pending = pending_bundle();
  if (pending && pending->version != version) return pending->version;
  return std::nullopt;
}

std::optional<std::string> pending_update() {
  auto active = installed_bundle();
  if (!active) return std::nullopt;
  auto answer = pending_other_than(active->version);
  logging::debug(TARGET, "pending_update requested: {}", answer ? "Some(" + quoted_form(*answer) + ")" : "None");
  return answer;
}

Status set_active(const Bundle& bundle) {
  std::lock_guard lock(BUNDLE_OP);
  return write_active(bundle.version, bundle.path);
}

Status set_pending(const Bundle& bundle) {
  std::lock_guard lock(BUNDLE_OP);
  return write_pending(bundle.version, bundle.path);
}

Result<Bundle> activate_pending() {
  std::lock_guard lock(BUNDLE_OP);
  auto pending = pending_bundle();
  if (!pending) return err(NOTHING_TO_REFRESH);
  const auto active = installed_bundle();
  if (active && active->version == pending->version) return err(NOTHING_TO_REFRESH);
  // Until the promoted bundle is known to start, a crash must still lead the
  // next start-up back to this one.
  if (active) {
    if (auto kept = write_pointer(FALLBACK_FILE, active->version, active->path); !kept) return kept.error();
  }
  if (auto written = write_active(pending->version, pending->path); !written) {
    remove_data_file(FALLBACK_FILE);
    return written.error();
  }
  clear_pending();
  logging::info(TARGET, "activating downloaded bundle v{}", pending->version);
  return *pending;
}

void clear_fallback() {
  std::lock_guard lock(BUNDLE_OP);
  remove_data_file(FALLBACK_FILE);
  // Gone from the disk before the caller prunes the bundle it names: a record
  // that outlived a prune cut short would lead back to a bundle missing files.
  if (auto dir = app_data_dir(IDENTIFIER)) {
    if (auto synced = sync_folder(*dir); !synced) warn_not_durable(synced.error());
  }
}

void resume_interrupted_trial() {
  auto file = data_file(FALLBACK_FILE);
  std::error_code ec;
  if (!file || !fs::exists(*file, ec)) return;
  const auto previous = pointer_bundle(file, "fall-back");
  const auto on_trial = installed_bundle();
  if (previous && on_trial != previous) {
    if (on_trial) {
      logging::warn(TARGET, "the start of bundle v{} was cut short; trying it again, with v{} to fall back on",
                    on_trial->version, previous->version);
      // Pending first: a crash in between leaves both pointers on the bundle
      // on trial and the record in place, which this undoes again.
      if (!write_pending(on_trial->version, on_trial->path)) return;
    }
    if (!write_active(previous->version, previous->path)) return;
  }
  remove_data_file(FALLBACK_FILE);
}

Status validate_version(std::string_view version) {
  bool ok = !version.empty() && version.size() <= 64;
  for (const char c : version) ok = ok && allowed_version_char(c);
  if (ok) return {};
  return err("invalid bundle version " + quoted_form(version));
}

bool version_lt(std::string_view a, std::string_view b) {
  const auto na = version_numbers(a);
  const auto nb = version_numbers(b);
  const std::size_t n = std::max(na.size(), nb.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t x = i < na.size() ? na[i] : 0;
    const std::uint64_t y = i < nb.size() ? nb[i] : 0;
    if (x != y) return x < y;
  }
  return false;
}

}  // namespace quillet_lib::bundle_manager
