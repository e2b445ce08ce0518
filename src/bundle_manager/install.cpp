#include "bundle_manager/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "context/launcher_config.hpp"
#include "logging/logging.hpp"
#include "support/app_dirs.hpp"
#include "support/atomic_file.hpp"
#include "support/durable_tree.hpp"
#include "support/file_io.hpp"
#include "support/os_error.hpp"
#include "support/text.hpp"

namespace quillet_lib::bundle_manager {
namespace {

namespace fs = std::filesystem;

constexpr const char* SERVER_JS = "server.js";
constexpr const char* STAGING = "staging";
// The window geometry file lives beside the pointers and is written by the
// same atomic writer; what a crash leaves of its writes is ours to clear too.
constexpr const char* WINDOW_FILE = "window.json";
// Appended to a bundle folder's name while it is moved aside to be deleted,
// where the file system cannot exchange two folders. No version holds a
// "~", so this never names a bundle; prune deletes it like any "v" folder.
constexpr const char* ASIDE_SUFFIX = "~old";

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

// Puts the complete bundle in `staging` in place as `target`, so that at every
// moment `target` is either the old folder whole or the new one whole: a
// pointer may name it throughout, and a crash never leaves it half deleted.
// The old content is deleted afterwards, outside any name a pointer uses; what
// a crash leaves of it goes with the next extraction or prune.
Status move_into_place(const fs::path& staging, const fs::path& target) {
  struct stat st {};
  std::error_code ec;
  if (::lstat(target.c_str(), &st) != 0 && errno == ENOENT) {
    if (::rename(staging.c_str(), target.c_str()) != 0) return err(last_os_error_text());
    return {};
  }
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
    fs::remove_all(staging, ec);
    return {};
  }
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return err(last_os_error_text());

  // No exchange here: move the old folder aside in one rename, then the new
  // one in. Between the two, `target` is absent, which reads as no bundle.
  const fs::path aside = target.native() + ASIDE_SUFFIX;
  fs::remove_all(aside, ec);
  if (::rename(target.c_str(), aside.c_str()) != 0) return err("clear old install: " + last_os_error_text());
  if (::rename(staging.c_str(), target.c_str()) != 0) {
    const std::string error = last_os_error_text();
    (void)::rename(aside.c_str(), target.c_str());
    return err(error);
  }
  fs::remove_all(aside, ec);
  return {};
}

// A crash between the two renames above leaves a pointer naming a folder that
// is not there and the old folder whole under its aside name (the aside folder
// is only ever deleted while the bundle folder exists). Puts it back.
void restore_moved_aside(const fs::path& root) {
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  const std::string suffix = ASIDE_SUFFIX;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (name.size() <= suffix.size() || !name.ends_with(suffix)) continue;
    const fs::path original = root / name.substr(0, name.size() - suffix.size());
    struct stat st {};
    if (::lstat(original.c_str(), &st) != 0 && errno == ENOENT) (void)::rename(it->path().c_str(), original.c_str());
  }
}

}  // namespace

Result<Bundle> install_zip(std::string_view version, ArchiveBytes archive, bool activate, const ProgressFn& progress) {
  if (auto valid = validate_version(version); !valid) return valid.error();
  auto root = bundles_root();
  if (!root) return root.error();
  const std::string dir_name = "v" + std::string(version);
  const fs::path target = *root / dir_name;

  if (auto active = installed_bundle()) {
    if (active->version == version && regular_file_at(active->path / SERVER_JS)) return *active;
    if (final_name(active->path) == dir_name) return err("refusing to replace the running bundle");
  }

  report(progress, Installing{});

  root = bundles_root();
  if (!root) return root.error();
  const fs::path staging = *root / STAGING;
  if (auto extracted = extract_zip_secure(archive, staging); !extracted) return extracted.error();

  std::error_code ec;
  if (!regular_file_at(staging / SERVER_JS)) {
    fs::remove_all(staging, ec);
    return err("bundle v" + std::string(version) + " has no " + SERVER_JS);
  }
  // Every file and folder of the new bundle is on disk before its folder
  // takes the name a pointer will use: the renames and the pointer writes
  // below reach the disk's journal within seconds, the files' own bytes only
  // when writeback gets to them, and a power cut in between must not leave a
  // pointer on empty files.
  if (auto synced = sync_tree(staging); !synced) return synced.error();
  if (auto synced = sync_folder(*root); !synced) return synced.error();
  if (auto placed = move_into_place(staging, target); !placed) return placed.error();
  if (auto synced = sync_folder(*root); !synced) return synced.error();

  if (activate) {
    if (auto written = write_active(version, target); !written) return written.error();
    if (auto pending = pending_bundle(); pending && pending->version == version) clear_pending();
    logging::info(TARGET, "bundle installed and active: v{}", version);
  } else {
    if (auto written = write_pending(version, target); !written) return written.error();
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
  const auto archive = map_whole_file(*dir / "bundle.zip");
  if (!archive) return archive.error().context("read shipped bundle: ");
  const ArchiveBytes bytes(reinterpret_cast<const std::uint8_t*>(archive->bytes().data()), archive->bytes().size());
  auto installed = install_zip(*version, bytes, activate, progress);
  if (!installed) return installed.error();
  return std::optional<Bundle>(std::move(installed).value());
}

bool seed_is_newer(std::string_view current, std::string_view seed) {
  std::string baseline(current);
  if (auto pending = pending_bundle(); pending && version_lt(current, pending->version)) baseline = pending->version;
  return version_lt(baseline, seed);
}

Result<Bundle> startup_bundle(const std::optional<fs::path>& resource_dir, const ProgressFn& progress) {
  std::lock_guard lock(BUNDLE_OP);
  if (auto data_dir = app_data_dir(IDENTIFIER)) {
    remove_atomic_leftovers(*data_dir, {ACTIVE_FILE, PENDING_FILE, FALLBACK_FILE, WINDOW_FILE});
    restore_moved_aside(*data_dir / "bundles");
  }
  resume_interrupted_trial();
  if (auto active = installed_bundle()) {
    logging::info(TARGET, "launching installed bundle v{}", active->version);
    return *active;
  }
  if (resource_dir) {
    auto seeded = install_seed(*resource_dir, true, progress);
    if (!seeded) {
      logging::warn_unless_stopped(TARGET, "shipped bundle could not be installed: {}", seeded.error().text);
      return seeded.error();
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
  // The bundle to fall back on while a trial is not over.
  const auto fallback = fallback_bundle();
  const auto fallback_name = fallback ? final_name(fallback->path) : std::nullopt;

  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    const std::string name = path.filename().native();
    if (kept_name && name == *kept_name) continue;
    if (pending_name && name == *pending_name) continue;
    if (fallback_name && name == *fallback_name) continue;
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
