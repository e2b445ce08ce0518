#include "api_bridge/port.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "api_bridge/api_bridge.hpp"
#include "logging/logging.hpp"
#include "support/stop.hpp"
#include "support/text.hpp"
#include "support/unique_fd.hpp"

namespace quillet_lib::api_bridge {
namespace {

using Clock = std::chrono::steady_clock;

const char* lsof_program() {
  return ::access("/usr/sbin/lsof", X_OK) == 0 ? "/usr/sbin/lsof" : "/usr/bin/lsof";
}

std::string_view trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<std::int32_t> parse_pid(std::string_view s) {
  // from_chars takes a "-" but no "+"; one sign at most, and digits after it.
  const bool plus = !s.empty() && s.front() == '+';
  if (plus) s.remove_prefix(1);
  if (s.empty() || s.front() == '+' || (plus && s.front() == '-')) return std::nullopt;
  std::int32_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

std::string pid_list(const std::vector<std::int32_t>& pids) {
  return fmt::format("[{}]", fmt::join(pids, ", "));
}

// Signals every listed process; the outcome of each signal is not looked at.
// An id of 0 or below would address a process group or every process, never
// a single listener, so it is not signalled.
void signal_all(const std::vector<std::int32_t>& pids, int sig) {
  for (const auto pid : pids) {
    if (pid > 0) ::kill(pid, sig);
  }
}

enum class Wait { Gone, Held, Stopped };

// Polls the listeners until none is left (Gone) or one stage's time is up
// (Held); a thread that is asked to stop gives up at once (Stopped). lsof
// stops listing a process once its main thread has let go of its files, but
// the other threads of a dying multi-threaded server (node is one) hold the
// listening socket a moment longer; a stop that ended there would fail the
// start on a port that is free a few milliseconds later. So a listener only
// counts as gone once the port also refuses connections.
Wait wait_for_no_listeners() {
  const auto deadline = Clock::now() + FREE_PORT_STAGE;
  while (true) {
    if (port_listeners().empty() && !port_accepts()) return Wait::Gone;
    if (Clock::now() >= deadline) return Wait::Held;
    if (!pause_unless_stopped(FREE_PORT_POLL)) return Wait::Stopped;
  }
}

std::string held_text(const std::vector<std::int32_t>& pids) {
  return fmt::format("Port {} is held by another process (pid {}) that Quillet couldn't stop.", SERVER_PORT,
                     pid_list(pids));
}

}  // namespace

std::vector<std::int32_t> parse_listeners(std::string_view output, std::int32_t own_pid) {
  const std::string text = utf8_lossy(output);
  std::vector<std::int32_t> pids;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto pid = parse_pid(trim(line)); pid && *pid != own_pid) pids.push_back(*pid);
  }
  return pids;
}

std::vector<std::int32_t> port_listeners() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  UniqueFd reader(fds[0]);
  UniqueFd writer(fds[1]);
  SpawnOptions options;
  options.program = lsof_program();
  options.args = {"-nP", "-t", "-sTCP:LISTEN", fmt::format("-iTCP:{}", SERVER_PORT)};
  options.stdout_fd = writer.get();
  auto child = spawn(options);
  writer.reset();
  if (!child) return {};
  std::string output;
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(reader.get(), buf, sizeof buf);
    if (n > 0) {
      output.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  child->wait();
  return parse_listeners(output, static_cast<std::int32_t>(::getpid()));
}

bool port_accepts() {
  UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock.valid()) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(SERVER_PORT);
  ::inet_pton(AF_INET, SERVER_HOST, &addr.sin_addr);
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
  if (errno != EINPROGRESS) return false;
  const auto deadline = Clock::now() + PORT_PROBE_TIMEOUT;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{sock.get(), POLLOUT, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0) return false;
    return error == 0;
  }
}

Status free_port() {
  // A probe that does not connect is where the steps below end when nothing
  // listens, and lsof could then list nothing to stop; skipping it saves a
  // process start on every launch.
  if (!port_accepts()) return {};
  auto pids = port_listeners();
  if (!pids.empty()) {
    logging::warn(TARGET, "port {} is held by pid {}; stopping it (force: {})", SERVER_PORT, pid_list(pids), false);
    signal_all(pids, SIGTERM);
    Wait waited = wait_for_no_listeners();
    if (waited == Wait::Held) {
      pids = port_listeners();
      if (!pids.empty()) {
        logging::warn(TARGET, "port {} is held by pid {}; stopping it (force: {})", SERVER_PORT, pid_list(pids), true);
        signal_all(pids, SIGKILL);
        waited = wait_for_no_listeners();
      }
    }
    // The program is ending and waits for this thread: no server will be
    // started, so the port need not be won.
    if (waited == Wait::Stopped) return err(START_CUT_SHORT);
  }
  if (port_accepts()) return err(held_text(port_listeners()));
  return {};
}

}  // namespace quillet_lib::api_bridge
