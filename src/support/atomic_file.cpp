/*
 * Replaces a file's contents in one step. The bytes go to a hidden temporary beside the target,
 * are flushed, and are renamed over the target, after which the folder is synced. Temporary names
 * carry the writer's pid and a process-wide counter, so two writes never share one.
 * atomic_temp_writer parses those names back, letting remove_atomic_leftovers delete temporaries
 * whose writing process no longer exists.
 */
#include "support/atomic_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <string>
#include <system_error>

#include "support/durable_tree.hpp"
#include "support/os_error.hpp"
#include "support/unique_fd.hpp"

namespace quillet_lib {
namespace {

// Shared by all threads, and fetch_add gives each write in this process its own suffix.
std::atomic<unsigned long> TEMP_COUNTER{0};

// Returns 0 or the errno of the failing write. It retries after signal interruptions and continues
// after short writes.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// A run of decimal digits that fits `limit`; nothing for anything else.
std::optional<unsigned long long> digits_value(std::string_view text, unsigned long long limit) {
  // More than 20 digits cannot fit an unsigned long long.
  if (text.empty() || text.size() > 20) return std::nullopt;
  unsigned long long value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<unsigned long long>(c - '0');
    // Checked before multiplying, since value*10+digit exceeds limit exactly when value >
    // (limit-digit)/10. For example, limit 255, value 25 and digit 6 give 249/10 = 24 < 25, so the
    // value is rejected.
    if (value > (limit - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

bool process_alive(pid_t pid) {
  // Signal 0 only tests the pid. EPERM means the process exists but cannot be signalled, so it
  // counts as alive.
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace

// For example, name "state", pid 42 and n 7 give ".state.tmp-42-7".
std::string atomic_temp_name(std::string_view name, pid_t pid, unsigned long n) {
  return "." + std::string(name) + ".tmp-" + std::to_string(pid) + "-" + std::to_string(n);
}

std::optional<pid_t> atomic_temp_writer(std::string_view entry, std::string_view name) {
  const std::string prefix = "." + std::string(name) + ".tmp-";
  if (entry.substr(0, prefix.size()) != prefix) return std::nullopt;
  entry.remove_prefix(prefix.size());
  const auto dash = entry.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto pid = digits_value(entry.substr(0, dash), static_cast<unsigned long long>(INT32_MAX));
  const auto n = digits_value(entry.substr(dash + 1), ULONG_MAX);
  // Pid 0 is rejected, since kill(0, 0) addresses the caller's process group rather than one
  // process.
  if (!pid || *pid == 0 || !n) return std::nullopt;
  return static_cast<pid_t>(*pid);
}

void remove_atomic_leftovers(const std::filesystem::path& dir, std::initializer_list<std::string_view> names) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string entry = it->path().filename().native();
    for (const std::string_view name : names) {
      const auto writer = atomic_temp_writer(entry, name);
      if (!writer || process_alive(*writer)) continue;
      std::error_code type_error;
      // Only regular files are removed, so a folder or link with a matching name stays. Once an
      // entry's writer is known to be gone, the other names are not tried.
      if (it->symlink_status(type_error).type() == std::filesystem::file_type::regular) ::unlink(it->path().c_str());
      break;
    }
  }
}

Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                         const FolderSyncFailed& on_folder_sync_failed) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  const std::filesystem::path temp =
      dir / atomic_temp_name(path.filename().native(), ::getpid(), TEMP_COUNTER.fetch_add(1));

  // O_EXCL makes open fail rather than reuse an existing file of the same name.
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd.valid()) return err(last_os_error_text());

  int error = 0;
  struct stat existing {};
  // An existing target's permission bits carry over to the replacement, while a new file gets 0666
  // minus the umask.
  if (::stat(path.c_str(), &existing) == 0 && ::fchmod(fd.get(), existing.st_mode & 07777) != 0) {
    error = errno;
  }
  if (error == 0) error = write_all(fd.get(), bytes);
  if (error == 0 && ::fsync(fd.get()) != 0) error = errno;
  // release hands the descriptor to close so its error is seen, and UniqueFd does not close it a
  // second time.
  if (error == 0 && ::close(fd.release()) != 0) error = errno;
  if (error == 0 && ::rename(temp.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temp.c_str());
    return err(os_error_text(error));
  }
  // The rename is only durable once the folder's entry is on disk.
  if (auto synced = sync_folder(dir); !synced && on_folder_sync_failed) on_folder_sync_failed(synced.error());
  // A failed folder sync only reaches the callback, and the write still reports success.
  return {};
}

}  // namespace quillet_lib
