#include "bundle_manager/install.hpp"

#include <system_error>

#include "logging/logging.hpp"
#include "support/file_io.hpp"
#include "support/os_error.hpp"
#include "support/text.hpp"

namespace quillet_lib::bundle_manager {
namespace {

namespace fs = std::filesystem;

constexpr const char* SERVER_JS = "server.js";
constexpr const char* STAGING = "staging";

// The last element of a path, after "." elements and trailing separators
// drop out; nothing for a root, an empty path or one ending in "..".
std::optional<std::string> final_name(const fs::path& path) {
  const std::string& text = path.native();
  std::optional<std::string> last;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t slash = text.find('/', start);
    const std::size_t end = slash == std::string::npos ? text.size() : slash;
    const std::string element = text.substr(start, end - start);
    if (!element.empty() && element != ".") last = element;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (last == "..") return std::nullopt;
  return last;
}

void report(const ProgressFn& progress, const Progress& what) {
  if (progress) progress(what);
}

bool regular_file_at(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool directory_at(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

}  // namespace

Result<Bundle> install_zip(std::string_view version, ArchiveBytes archive, bool activate, const ProgressFn& progress) {
  if (auto valid = validate_version(version); !valid) return Error{valid.error()};
  auto root = bundles_root();
  if (!root) return Error{root.error()};
  const std::string dir_name = "v" + std::string(version);
  const fs::path target = *root / dir_name;

  if (auto active = installed_bundle()) {
    if (active->version == version && regular_file_at(active->path / SERVER_JS)) return *active;
    if (final_name(active->path) == dir_name) return err("refusing to replace the running bundle");
  }

  report(progress, Installing{});

  root = bundles_root();
  if (!root) return Error{root.error()};
  const fs::path staging = *root / STAGING;
  if (auto extracted = extract_zip_secure(archive, staging); !extracted) return Error{extracted.error()};

  std::error_code ec;
  if (!regular_file_at(staging / SERVER_JS)) {
    fs::remove_all(staging, ec);
    return err("bundle v" + std::string(version) + " has no " + SERVER_JS);
  }
  if (fs::exists(target, ec)) {
    fs::remove_all(target, ec);
    if (ec) return err("clear old install: " + os_error_text(ec.value()));
  }
  fs::rename(staging, target, ec);
  if (ec) return err(os_error_text(ec.value()));

  if (activate) {
    if (auto written = write_active(version, target); !written) return Error{written.error()};
    if (auto pending = pending_bundle(); pending && pending->version == version) clear_pending();
    logging::info(TARGET, "bundle installed and active: v{}", version);
  } else {
    if (auto written = write_pending(version, target); !written) return Error{written.error()};
    logging::info(TARGET, "bundle downloaded, waiting for refresh: v{}", version);
  }
  return Bundle{std::string(version), target};
}

std::optional<fs::path> find_seed_dir(const fs::path& resource_dir) {
  for (const fs::path& candidate : {resource_dir / "resources" / "seed-bundle", resource_dir / "seed-bundle"}) {
    if (regular_file_at(candidate / "version") && regular_file_at(candidate / "bundle.zip")) return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> seed_version(const fs::path& resource_dir) {
  const auto dir = find_seed_dir(resource_dir);
  if (!dir) return std::nullopt;
  const auto text = read_whole_file(*dir / "version");
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  std::string version(trim_unicode_space(*text));
  if (!validate_version(version)) return std::nullopt;
  return version;
}

Result<std::optional<Bundle>> install_seed(const fs::path& resource_dir, bool activate, const ProgressFn& progress) {
  const auto dir = find_seed_dir(resource_dir);
  if (!dir) return std::optional<Bundle>();
  const auto version = seed_version(resource_dir);
  if (!version) return err("shipped bundle has an invalid version");
  report(progress, Preparing{*version});
  const auto archive = read_whole_file(*dir / "bundle.zip");
  if (!archive) return err("read shipped bundle: " + archive.error());
  const ArchiveBytes bytes(reinterpret_cast<const std::uint8_t*>(archive->data()), archive->size());
  auto installed = install_zip(*version, bytes, activate, progress);
  if (!installed) return Error{installed.error()};
  return std::optional<Bundle>(std::move(installed).value());
}

bool seed_is_newer(std::string_view current, std::string_view seed) {
  std::string baseline(current);
  if (auto pending = pending_bundle(); pending && version_lt(current, pending->version)) baseline = pending->version;
  return version_lt(baseline, seed);
}

Result<Bundle> startup_bundle(const std::optional<fs::path>& resource_dir, const ProgressFn& progress) {
  std::lock_guard lock(BUNDLE_OP);
  if (auto active = installed_bundle()) {
    logging::info(TARGET, "launching installed bundle v{}", active->version);
    return *active;
  }
  if (resource_dir) {
    auto seeded = install_seed(*resource_dir, true, progress);
    if (!seeded) {
      logging::warn(TARGET, "shipped bundle could not be installed: {}", seeded.error());
      return Error{seeded.error()};
    }
    if (seeded->has_value()) {
      logging::info(TARGET, "launching shipped bundle v{}", (*seeded)->version);
      return **seeded;
    }
  }
  return err("no Quillet bundle installed");
}

void prune_inactive(const Bundle& keep) {
  std::lock_guard lock(BUNDLE_OP);
  auto root = bundles_root();
  if (!root) return;
  std::error_code ec;
  fs::directory_iterator it(*root, ec);
  if (ec) return;

  const auto kept_name = final_name(keep.path);
  const auto pending = pending_bundle();
  const auto pending_name = pending ? final_name(pending->path) : std::nullopt;

  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    const std::string name = path.filename().native();
    if (kept_name && name == *kept_name) continue;
    if (pending_name && name == *pending_name) continue;
    const std::string shown = utf8_lossy(name);
    if (shown.empty() || (shown.front() != 'v' && shown != STAGING)) continue;
    if (!directory_at(path)) continue;
    std::error_code removed;
    fs::remove_all(path, removed);
    if (removed) {
      logging::warn(TARGET, "prune {}: {}", path_display(path), os_error_text(removed.value()));
    } else {
      logging::info(TARGET, "pruned old bundle {}", path_display(path));
    }
  }
}

}  // namespace quillet_lib::bundle_manager
