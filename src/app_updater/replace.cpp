#include "app_updater/replace.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app_updater/app_updater.hpp"
#include "app_updater/unpack.hpp"
#include "logging/logging.hpp"
#include "support/child_env.hpp"
#include "support/durable_tree.hpp"
#include "support/os_error.hpp"
#include "support/text.hpp"
#include "support/unique_fd.hpp"
#include "support/user_dirs.hpp"

namespace quillet_lib::app_updater {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view BACKUP_PREFIX = "quillet-current-app-";
constexpr std::string_view NEW_PREFIX = "quillet-updated-app-";
// mkdtemp's random part: six letters or digits.
constexpr std::size_t RANDOM_PART = 6;
constexpr const char* BACKUP_NAME = "current_app";
constexpr const char* MOVE_FAILED = "Failed to move the new app into place";

bool lexists(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

bool needs_admin(int errnum) {
  return errnum == EACCES || errnum == EPERM;
}

void remove_tree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// Where staging folders may lie: the temporary folder, then the package's parent.
std::vector<fs::path> staging_candidates(const fs::path& package) {
  std::error_code ec;
  std::vector<fs::path> candidates;
  if (auto tmp = fs::temp_directory_path(ec); !ec) candidates.push_back(tmp);
  candidates.push_back(package.parent_path());
  return candidates;
}

// A staging base on the package's device: the temporary folder, else the
// package's parent, so that every later step is a rename.
Result<fs::path> staging_base(const fs::path& package, dev_t device) {
  for (const auto& dir : staging_candidates(package)) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == device) return dir;
  }
  return err("temp directory is not on the same mount point as the app");
}

// Takes the lock on a staging folder without waiting; not a folder of ours to
// take (a symbolic link, gone) or held by a running install: nothing.
UniqueFd lock_staging_dir(const fs::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid() || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return UniqueFd();
  return fd;
}

// A staging folder of this install, removed with its contents when its owner
// goes, on every way out of the install, unless the install kept it. While
// it is held, the leftover clean-up of another run leaves it alone; the lock
// goes only after the folder.
class StagingDir {
 public:
  StagingDir(fs::path path, UniqueFd lock) : path_(std::move(path)), lock_(std::move(lock)) {}
  StagingDir(StagingDir&& other) noexcept
      : path_(std::move(other.path_)), lock_(std::move(other.lock_)), owned_(std::exchange(other.owned_, false)) {}
  StagingDir(const StagingDir&) = delete;
  StagingDir& operator=(const StagingDir&) = delete;
  StagingDir& operator=(StagingDir&&) = delete;
  ~StagingDir() {
    if (owned_) remove_tree(path_);
  }

  const fs::path& path() const { return path_; }
  bool locked() const { return lock_.valid(); }
  // The folder stays on disk: something in it is still needed.
  void keep() { owned_ = false; }

 private:
  fs::path path_;
  UniqueFd lock_;
  bool owned_ = true;
};

Result<StagingDir> make_staging_dir(const fs::path& base, std::string_view prefix) {
  std::string templ = (base / (std::string(prefix) + std::string(RANDOM_PART, 'X'))).string();
  if (::mkdtemp(templ.data()) == nullptr) {
    return err(fmt::format("create staging folder in {}: {}", path_display(base), last_os_error_text()));
  }
  StagingDir dir(fs::path(templ), lock_staging_dir(templ));
  if (!dir.locked()) {
    return err(fmt::format("lock staging folder {}: {}", path_display(dir.path()), last_os_error_text()));
  }
  return dir;
}

// A name mkdtemp gives with `prefix`.
bool staging_name(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + RANDOM_PART || !name.starts_with(prefix)) return false;
  for (const char c : name.substr(prefix.size())) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The unpacked package must start: its executable is a runnable file.
Status check_launcher(const fs::path& new_package, std::string_view executable) {
  const fs::path launcher = new_package / fs::path(std::string(executable));
  struct stat st {};
  if (executable.empty() || ::stat(launcher.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return err(fmt::format("the update holds no launcher executable `{}`", utf8_lossy(executable)));
  }
  if (::access(launcher.c_str(), X_OK) != 0) {
    return err(fmt::format("the update's launcher `{}` is not executable", utf8_lossy(executable)));
  }
  return {};
}

struct Spawned {
  int status = -1;
  std::string err;
};

// Starts `argv` (looked up on PATH) with standard input on /dev/null and
// waits for it; standard error is collected when `capture_err` is set.
Result<Spawned> spawn_and_wait(const std::vector<std::string>& argv, bool capture_err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  struct ActionsGuard {
    posix_spawn_file_actions_t* a;
    ~ActionsGuard() { posix_spawn_file_actions_destroy(a); }
  } guard{&actions};

  UniqueFd read_end, write_end;
  if (capture_err) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return err(last_os_error_text());
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDERR_FILENO);
  }
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  ChildEnvp env;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.get());
  if (rc != 0) return err(rc == ENOENT ? ErrorKind::NotFound : ErrorKind::Other, os_error_text(rc));
  write_end.reset();

  Spawned out;
  if (capture_err) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
      if (n > 0) {
        out.err.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
  }
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) return err(last_os_error_text());
  }
  out.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return out;
}

std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

std::string elevated_move_command(const fs::path& new_package, const fs::path& package, const fs::path& backup) {
  const std::string n = shell_quote(path_display(new_package));
  const std::string a = shell_quote(path_display(package));
  const std::string b = shell_quote(path_display(backup));
  return fmt::format("mv -f {a} {b} || exit $?; if ! mv -f {n} {a}; then mv -f {b} {a}; exit 1; fi; rm -rf {b}",
                     fmt::arg("a", a), fmt::arg("b", b), fmt::arg("n", n));
}

std::string previous_version_name(const fs::path& package) {
  std::string name = package.stem().string() + " (previous version)";
  if (package.has_extension()) name += package.extension().string();
  return name;
}

std::optional<fs::path> set_aside(const fs::path& package, const fs::path& backup_dir, const fs::path& backup) {
  if (lexists(package) || !lexists(backup)) {
    remove_tree(backup_dir);
    return std::nullopt;
  }
  const std::string name = previous_version_name(package);
  std::vector<fs::path> places{package.parent_path()};
  if (auto home = home_dir()) places.push_back(*home);
  for (const auto& place : places) {
    const fs::path target = place / name;
    if (lexists(target)) continue;
    if (::rename(backup.c_str(), target.c_str()) == 0) {
      remove_tree(backup_dir);
      return target;
    }
  }
  return backup;
}

Status run_with_pkexec(const std::string& command) {
  auto done = spawn_and_wait({"pkexec", "/bin/sh", "-c", command}, true);
  if (!done) {
    if (done.error().kind == ErrorKind::NotFound) return err("pkexec is not installed");
    return done.error().context("run pkexec: ");
  }
  if (done->status == 0) return {};
  const std::string detail = trim(utf8_lossy(done->err));
  if (done->status == 126) return err("the administrator authorisation was dismissed");
  return err(fmt::format("pkexec ended with status {}{}{}", done->status, detail.empty() ? "" : ": ", detail));
}

void remove_staging_leftovers(const fs::path& package) {
  for (const auto& base : staging_candidates(package)) {
    std::error_code ec;
    for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path& dir = it->path();
      const std::string name = dir.filename().string();
      const bool is_new = staging_name(name, NEW_PREFIX);
      if (!is_new && !staging_name(name, BACKUP_PREFIX)) continue;
      struct stat st {};
      if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) continue;
      const UniqueFd held = lock_staging_dir(dir);
      if (!held.valid()) continue;
      // A backup folder holding the old package may be its only copy (an
      // install cut short between its two moves) or the place a failed
      // install reported: it stays.
      if (!is_new && lexists(dir / BACKUP_NAME)) continue;
      remove_tree(dir);
    }
  }
}

namespace {

// After the swap, before the staging folders (now holding the old package)
// go: the swap itself on disk before the old package is deleted (the update
// is in place either way, so a failure here is only logged), the desktop told.
void finish_install(const fs::path& package, const fs::path& base) {
  std::vector<fs::path> swapped{package.parent_path()};
  if (base != package.parent_path()) swapped.push_back(base);
  for (const auto& dir : swapped) {
    if (auto synced = sync_folder(dir); !synced) logging::warn_unless_stopped(TARGET, "{}", synced.error().text);
  }
  // Tells file managers and desktop caches that the package changed.
  (void)spawn_and_wait({"touch", package.string()}, false);
}

}  // namespace

Status install_package(std::string_view archive, const fs::path& package, std::string_view executable,
                       const ElevatedRunner& run_elevated) {
  struct stat package_stat {};
  if (::lstat(package.c_str(), &package_stat) != 0) return err(last_os_error_text());
  auto base = staging_base(package, package_stat.st_dev);
  if (!base) return base.error();
  auto backup_staging = make_staging_dir(*base, BACKUP_PREFIX);
  if (!backup_staging) return backup_staging.error();
  auto new_staging = make_staging_dir(*base, NEW_PREFIX);
  if (!new_staging) return new_staging.error();
  const fs::path& backup_dir = backup_staging->path();
  const fs::path& new_dir = new_staging->path();
  const fs::path backup = backup_dir / BACKUP_NAME;

  if (auto unpacked = unpack_release(archive, new_dir); !unpacked) return unpacked;
  ::chmod(new_dir.c_str(), 0755);
  // A package that cannot start would leave nothing to run after a restart.
  if (auto runnable = check_launcher(new_dir, executable); !runnable) return runnable;

  // The new package is on disk before it takes the package's place: the swap
  // reaches the disk's journal within seconds, the unpacked files' bytes only
  // when writeback gets to them, and a power cut in between would leave a
  // launcher of empty files.
  if (auto synced = sync_tree(new_dir); !synced) return synced;

  // Exchange first: the package path never stops existing.
  bool done = ::renameat2(AT_FDCWD, new_dir.c_str(), AT_FDCWD, package.c_str(), RENAME_EXCHANGE) == 0;
  int failure = done ? 0 : errno;
  if (!done && !needs_admin(failure)) {
    logging::debug(TARGET, "cannot swap the app bundles ({}), moving them instead", os_error_text(failure));
    if (::rename(package.c_str(), backup.c_str()) != 0) {
      failure = errno;
    } else if (::rename(new_dir.c_str(), package.c_str()) == 0) {
      done = true;
    } else {
      failure = errno;
      ::rename(backup.c_str(), package.c_str());
    }
  }

  if (!done && needs_admin(failure)) {
    logging::debug(TARGET, "app installation needs admin privileges");
    auto elevated = run_elevated(elevated_move_command(new_dir, package, backup));
    if (elevated) {
      done = true;
    } else {
      // The step is the main thread's: a quit drops it, and that is no failure.
      logging::error_unless_stopped(TARGET, "failed to move the new app into place: {}", elevated.error().text);
      backup_staging->keep();  // set_aside decides whether the backup folder goes
      const auto aside = set_aside(package, backup_dir, backup);
      if (!aside) return err(MOVE_FAILED);
      return err(fmt::format("failed to install the update and to restore the previous app, which was left at {}",
                             path_display(*aside)));
    }
  } else if (!done) {
    const std::string move_error = os_error_text(failure);
    backup_staging->keep();  // set_aside decides whether the backup folder goes
    const auto aside = set_aside(package, backup_dir, backup);
    if (!aside) return err(move_error);
    logging::error(TARGET, "failed to install the update: {}", move_error);
    return err(fmt::format("failed to install the update and to restore the previous app, which was left at {}",
                           path_display(*aside)));
  }

  finish_install(package, *base);
  return {};
}

}  // namespace quillet_lib::app_updater
