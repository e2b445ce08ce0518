// Starting, watching and stopping the local server process.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "api_bridge/api_bridge.hpp"
#include "api_bridge/fs_error.hpp"
#include "api_bridge/port.hpp"
#include "context/build_config.hpp"
#include "context/launcher_config.hpp"
#include "logging/logging.hpp"
#include "support/app_dirs.hpp"
#include "support/child_env.hpp"
#include "support/os_error.hpp"
#include "support/stop.hpp"
#include "support/text.hpp"

namespace quillet_lib::api_bridge {
namespace fs = std::filesystem;

ServerSlot SERVER;

namespace {

using Clock = std::chrono::steady_clock;

// The environment the launcher gives the programs it starts, with the
// server's own entries set and the desktop session's per-application
// entries left out.
std::vector<std::string> server_environment(const fs::path& runtime, const fs::path& data_dir,
                                            const std::string& version) {
  const std::vector<std::pair<std::string, std::string>> set = {
      {"PATH", server_path(runtime)}, {"HOSTNAME", SERVER_HOST},           {"PORT", std::to_string(SERVER_PORT)},
      {"NODE_ENV", "production"},     {"QUILLET_HOME", data_dir.native()}, {"QUILLET_BUNDLE_VERSION", version},
  };
  const std::vector<std::string_view> removed = {"__CFBundleIdentifier", "XPC_SERVICE_NAME", "__CF_USER_TEXT_ENCODING"};
  std::vector<std::string> env;
  for (const std::string& entry : child_environment()) {
    const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    bool drop = std::find(removed.begin(), removed.end(), name) != removed.end();
    for (const auto& [key, value] : set) drop = drop || name == key;
    if (!drop) env.emplace_back(entry);
  }
  for (const auto& [key, value] : set) env.emplace_back(key).append("=").append(value);
  return env;
}

// Splits text into lines at "\n", dropping a "\r" before it; a final "\n"
// gives no empty last line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
  }
  return lines;
}

bool blank(std::string_view s) {
  return s.find_first_not_of(" \t\n\r\v\f") == std::string_view::npos;
}

bool holds(pid_t pid) {
  return SERVER.process && SERVER.process->pid() == pid;
}

// What became of the server that a start put in SERVER.
struct ServerWatch {
  bool taken = false;              // another thread stopped it
  std::optional<int> exit_status;  // it has ended (and is reaped)
};

ServerWatch watch_server(pid_t pid) {
  std::lock_guard lock(SERVER.mutex);
  if (!holds(pid)) return ServerWatch{true, std::nullopt};
  return ServerWatch{false, SERVER.process->try_wait()};
}

// The pause between two health tries. It ends early when another thread
// takes the server; false when the calling thread is asked to stop.
bool pause_between_tries(pid_t pid) {
  std::unique_lock lock(SERVER.mutex);
  (void)SERVER.taken.wait_for(lock, thread_stop_token(), HEALTH_PAUSE, [pid] { return !holds(pid); });
  return !stop_requested();
}

std::string no_response_text(std::chrono::milliseconds deadline, const fs::path& log_path) {
  return fmt::format("Quillet server did not respond within {}s.\n\n{}",
                     std::chrono::duration_cast<std::chrono::seconds>(deadline).count(), log_tail(log_path));
}

}  // namespace

std::string log_tail(const fs::path& log) {
  std::string text;
  {
    std::ifstream in(log, std::ios::binary);
    if (in) {
      std::ostringstream ss;
      ss << in.rdbuf();
      text = ss.str();
    }
    if (!in || !is_valid_utf8(text)) text.clear();
  }
  const auto lines = split_lines(text);
  const std::size_t first = lines.size() > LOG_TAIL_LINES ? lines.size() - LOG_TAIL_LINES : 0;
  std::string joined;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) joined += '\n';
    joined += lines[i];
  }
  if (blank(joined)) return fmt::format("(no server output; see {})", path_display(log));
  return fmt::format("{}\n\n(full log: {})", joined, path_display(log));
}

void stop() {
  std::optional<ChildProcess> child;
  {
    std::lock_guard lock(SERVER.mutex);
    child = std::move(SERVER.process);
    SERVER.process.reset();
  }
  if (!child) return;
  SERVER.taken.notify_all();
  child->close_stdin();
  const auto deadline = Clock::now() + STOP_GRACE;
  while (true) {
    if (Clock::now() >= deadline) {
      child->kill();
      child->wait();
      break;
    }
    if (child->try_wait()) break;
    // A thread asked to stop belongs to a program that is ending, which
    // waits for it: the server's grace ends there.
    if (!pause_unless_stopped(STOP_POLL)) {
      child->kill();
      child->wait();
      break;
    }
  }
}

Status start(const bundle_manager::Bundle& bundle) {
  return server_detail::start_within(bundle, STARTUP_DEADLINE);
}

Status server_detail::start_within(const bundle_manager::Bundle& bundle, std::chrono::milliseconds startup_deadline) {
  stop();
  if (stop_requested()) return err(START_CUT_SHORT);
  if (auto freed = free_port(); !freed) return freed;

  auto runtime = node_for_spawn();
  if (!runtime) return runtime.error();
  auto data_dir = app_data_dir(IDENTIFIER);
  if (!data_dir) return data_dir.error();

  auto log_root = app_data_dir(IDENTIFIER);
  if (!log_root) return log_root.error();
  const fs::path logs = *log_root / "logs";
  std::error_code ec;
  fs::create_directories(logs, ec);
  if (ec) return err("create logs dir: " + fs_error_text(ec));
  const fs::path log_path = logs / "server.log";
  // Standard output and error share one open file, hence one position, so
  // their lines interleave in the order the server wrote them.
  UniqueFd out(::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!out.valid()) return err("create server log: " + last_os_error_text());
  UniqueFd errfd(::fcntl(out.get(), F_DUPFD_CLOEXEC, 0));
  if (!errfd.valid()) return err("clone server log: " + last_os_error_text());

  // Freeing the port may have taken seconds; a program that has begun to end
  // meanwhile would only have to stop the server again.
  if (stop_requested()) return err(START_CUT_SHORT);
  const fs::path script = bundle.path / "server.js";
  logging::info(TARGET, "starting Quillet server v{}: {} {} (log {})", bundle.version, path_display(*runtime),
                path_display(script), path_display(log_path));

  SpawnOptions options;
  options.program = *runtime;
  options.args = {"--eval", std::string(WRAPPER_SCRIPT), script.native()};
  options.cwd = bundle.path;
  options.env = server_environment(*runtime, *data_dir, bundle.version);
  options.stdin_pipe = true;
  options.stdout_fd = out.get();
  options.stderr_fd = errfd.get();
  auto child = spawn(options);
  out.reset();
  errfd.reset();
  if (!child) {
    return child.error().wrap(fmt::format("Couldn't run the bundled Node.js runtime ({}): ", path_display(*runtime)),
                              fmt::format(". Reinstall Quillet from {}.", build_config::DOWNLOADS_PAGE));
  }
  const pid_t pid = child->pid();
  {
    std::lock_guard lock(SERVER.mutex);
    SERVER.process = std::move(child).value();
  }

  // The wait for health ends like its deadline when the server is stopped
  // from elsewhere (the user quits meanwhile) or this thread is asked to stop:
  // the start has failed, and nobody would see a later answer.
  const std::string health_url = std::string(SERVER_URL) + HEALTH_PATH;
  const auto deadline = Clock::now() + startup_deadline;
  while (true) {
    const ServerWatch watch = watch_server(pid);
    if (watch.taken) return err(no_response_text(startup_deadline, log_path));
    if (watch.exit_status) {
      stop();
      return err(fmt::format("Quillet server exited during startup ({}).\n\n{}", exit_status_text(*watch.exit_status),
                             log_tail(log_path)));
    }
    if (health_try(health_url, bundle.version)) {
      logging::info(TARGET, "Quillet server listening on {}", SERVER_URL);
      return {};
    }
    if (Clock::now() >= deadline || !pause_between_tries(pid)) {
      stop();
      if (stop_requested()) return err(START_CUT_SHORT);
      return err(no_response_text(startup_deadline, log_path));
    }
  }
}

}  // namespace quillet_lib::api_bridge
