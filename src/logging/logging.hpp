// The launcher's log: every record of every module, at every level, goes to
// standard output and to the log file, as
//   [YYYY-MM-DD][HH:MM:SS][target][LEVEL] message
// in UTC. The file never grows past FILE_LIMIT bytes unless one record alone
// is longer: a record that would cross the limit starts the file afresh.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "support/result.hpp"
#include "support/stop.hpp"

namespace quillet_lib::logging {

enum class Level { Error, Warn, Info, Debug, Trace };

constexpr std::size_t FILE_LIMIT = 40000;

std::string_view level_name(Level level);

// One line of the log, newline included.
std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::chrono::system_clock::time_point when);

// The log folder: $XDG_STATE_HOME (else ~/.local/state) joined with the
// application identifier; absent when no home folder is known.
std::optional<std::filesystem::path> log_folder(std::string_view identifier);

// Creates the folder with its parents and opens (or starts afresh) the file
// `file_name` in it. From then on every record goes to the file as well.
Status open_log_file(const std::filesystem::path& folder, std::string_view file_name);

// Stops writing to the file; records go to standard output only.
void close_log_file();

// Sees every record after it is written (used by tests to follow a module's records).
using Observer = std::function<void(Level, std::string_view target, std::string_view message)>;
void set_observer(Observer observer);

void write(Level level, std::string_view target, std::string_view message);

template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  write(Level::Error, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  write(Level::Warn, target, fmt::format(f, std::forward<A>(a)...));
}
// The failure of work that a quit cuts short (a request, a download, an
// unpack, a wait for another thread): a warning, unless the calling thread has
// been asked to stop (support/stop.hpp). The work then ended because the
// program is quitting, which says nothing about the network, the server or
// the disk, and nobody is left to act on it: nothing is written.
template <class... A>
void warn_unless_stopped(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (!stop_requested()) write(Level::Warn, target, fmt::format(f, std::forward<A>(a)...));
}
// The same for an error.
template <class... A>
void error_unless_stopped(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (!stop_requested()) write(Level::Error, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  write(Level::Info, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  write(Level::Debug, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void trace(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  write(Level::Trace, target, fmt::format(f, std::forward<A>(a)...));
}

}  // namespace quillet_lib::logging
