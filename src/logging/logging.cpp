#include "logging/logging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "support/os_error.hpp"
#include "support/unique_fd.hpp"
#include "support/user_dirs.hpp"

namespace quillet_lib::logging {
namespace {

struct LogFile {
  std::filesystem::path path;
  UniqueFd fd;
  std::size_t size = 0;
};

// One lock for both outputs, so records of different threads never interleave.
std::mutex LOG_MUTEX;
std::optional<LogFile> LOG_FILE;
// Held by shared pointer so a record can take its own reference under the lock
// and call the observer after releasing it: an observer that logs, or that
// waits for a thread which logs, must not deadlock.
std::shared_ptr<const Observer> OBSERVER;

Result<UniqueFd> open_append(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!fd.valid()) return err(last_os_error_text());
  return fd;
}

// Deletes the file and opens a new, empty one in its place.
Status start_afresh(LogFile& file) {
  file.fd.reset();
  if (::unlink(file.path.c_str()) != 0 && errno != ENOENT) return err(last_os_error_text());
  auto fd = open_append(file.path);
  if (!fd) return fd.error();
  file.fd = std::move(fd).value();
  file.size = 0;
  return {};
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(last_os_error_text());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status write_to_file(LogFile& file, std::string_view line) {
  if (file.size > 0 && file.size + line.size() > FILE_LIMIT) {
    if (auto s = start_afresh(file); !s) return s;
  }
  if (!file.fd.valid()) {
    if (auto s = start_afresh(file); !s) return s;
  }
  auto s = write_all(file.fd.get(), line);
  if (s) file.size += line.size();
  return s;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "INFO";
}

std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}\n", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, target, level_name(level), message);
}

std::optional<std::filesystem::path> log_folder(std::string_view identifier) {
  auto state = xdg_dir("XDG_STATE_HOME", ".local/state");
  if (!state) return std::nullopt;
  return *state / std::string(identifier);
}

Status open_log_file(const std::filesystem::path& folder, std::string_view file_name) {
  std::error_code ec;
  // Folders get 0777 before the process's mask, like any folder the user creates.
  std::filesystem::create_directories(folder, ec);
  if (ec) return err(os_error_text(ec.value()));
  LogFile file;
  file.path = folder / std::string(file_name);
  auto fd = open_append(file.path);
  if (!fd) return fd.error();
  file.fd = std::move(fd).value();
  struct stat st {};
  if (::fstat(file.fd.get(), &st) != 0) return err(last_os_error_text());
  file.size = static_cast<std::size_t>(st.st_size);
  if (file.size >= FILE_LIMIT) {
    if (auto s = start_afresh(file); !s) return s;
  }
  std::lock_guard lock(LOG_MUTEX);
  LOG_FILE = std::move(file);
  return {};
}

void close_log_file() {
  std::lock_guard lock(LOG_MUTEX);
  LOG_FILE.reset();
}

void set_observer(Observer o) {
  auto next = o ? std::make_shared<const Observer>(std::move(o)) : nullptr;
  std::shared_ptr<const Observer> old;
  {
    std::lock_guard lock(LOG_MUTEX);
    old = std::exchange(OBSERVER, std::move(next));
  }
  // Records of other threads may still be calling the old observer; wait for
  // them, so that whatever it refers to may go away once this returns.
  while (old && old.use_count() > 1) std::this_thread::yield();
}

void write(Level level, std::string_view target, std::string_view message) {
  const std::string line = format_line(level, target, message, std::chrono::system_clock::now());
  std::shared_ptr<const Observer> notify;
  {
    std::lock_guard lock(LOG_MUTEX);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    if (LOG_FILE) {
      if (auto s = write_to_file(*LOG_FILE, line); !s) {
        std::fprintf(stderr, "Error performing logging.\n\trecord: %.*s\terror: %s\n", static_cast<int>(line.size()),
                     line.data(), s.error().text.c_str());
      }
    }
    notify = OBSERVER;
  }
  if (notify) (*notify)(level, target, message);
}

}  // namespace quillet_lib::logging
