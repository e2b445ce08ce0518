/*
 * Process and file helpers for tests. SpawnArgs builds argument and environment arrays from this
 * process's environment plus overrides; both run_command, which waits and collects stdout and
 * stderr, and BackgroundProcess, which leaves the child running and reads its stdout by line, use
 * it. TempDir names folders under QUILLET_TEST_ROOT with a process-wide counter. XServer forks
 * Xvfb and learns its display number through a pipe. sign_archive signs and hashes through the
 * openssl tool.
 */
#include "support/test_util.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/unique_fd.hpp"

extern char** environ;

namespace quillet_test {
namespace {
// Atomic, so TempDirs made on several threads get distinct names: tmp0, tmp1, and so on.
std::atomic<int> TEMP_COUNTER{0};

// The argument and environment arrays of a child: this process's environment
// with `env` added or replacing entries of the same name.
struct SpawnArgs {
  SpawnArgs(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) : args(argv) {
    // Example: if environ holds PATH=/usr/bin and env maps PATH to /opt, only PATH=/opt is passed
    // on; names not in env pass through unchanged.
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      if (env.count(entry.substr(0, entry.find('='))) == 0) env_strings.push_back(entry);
    }
    for (const auto& [k, v] : env) env_strings.push_back(std::string(k).append("=").append(v));
    // envp and argp point into env_strings and args, so those vectors must not change after this,
    // or the pointers dangle.
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    for (auto& s : args) argp.push_back(s.data());
    argp.push_back(nullptr);
  }
  std::vector<std::string> args;
  std::vector<std::string> env_strings;
  std::vector<char*> argp;
  std::vector<char*> envp;
};
}  // namespace

std::filesystem::path home() {
  return std::getenv("HOME");
}

TempDir::TempDir() {
  const char* root = std::getenv("QUILLET_TEST_ROOT");
  // Falls back to /tmp when QUILLET_TEST_ROOT is unset.
  path_ = std::filesystem::path(root ? root : "/tmp") / ("tmp" + std::to_string(TEMP_COUNTER++));
  // Removes any leftover folder of the same name first, so the folder starts empty.
  std::filesystem::remove_all(path_);
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  // Adds owner rwx first, so remove_all can enter folders a test left unreadable or unwritable;
  // errors go to ec, so the destructor never throws.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

bool port_accepts(unsigned port) {
  const quillet_lib::UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  if (!fd.valid()) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A blocking connect; this is true only when a listener accepts the connection.
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  // Creates missing parent folders; trunc replaces any existing content.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path.string());
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

CommandResult run_command(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                          const std::optional<std::filesystem::path>& cwd) {
  int out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps the pipe ends out of the child; only the dup2 copies on fds 1 and 2 survive
  // exec.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");

  SpawnArgs spawn(argv, env);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (cwd) posix_spawn_file_actions_addchdir_np(&actions, cwd->c_str());
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, spawn.args[0].c_str(), &actions, nullptr, spawn.argp.data(), spawn.envp.data());
  // The parent then closes its copies of the write ends: while any stays open, read never returns
  // 0 and the loop below never ends.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  CommandResult result;
  // On spawn failure exit_code stays -1 and err says so.
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    result.err = "spawn failed";
    return result;
  }
  // Reading both pipes as data arrives keeps the child from blocking on one full pipe while the
  // parent waits on the other.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  char buf[65536];
  while (open_fds > 0) {
    // A failed poll, such as one interrupted by a signal, is simply retried.
    if (::poll(fds, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      // At end of output, read returns 0 (or fails), and that side is closed and counted off.
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // When the child was killed, exit_code stays -1 and signal holds the signal number.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

}  // namespace quillet_test

namespace quillet_test {

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv,
                                     const std::map<std::string, std::string>& env) {
  int out_pipe[2];
  // On failure pid_ stays -1, so started() is false; stderr is not redirected and goes to the
  // test's own.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return;
  SpawnArgs spawn(argv, env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, spawn.args[0].c_str(), &actions, nullptr, spawn.argp.data(), spawn.envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    return;
  }
  pid_ = pid;
  out_ = out_pipe[0];
}

BackgroundProcess::~BackgroundProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (out_ >= 0) ::close(out_);
}

std::optional<std::string> BackgroundProcess::read_line(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    // Already-buffered lines are returned before any read, so one read that brings several lines
    // serves several calls.
    if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    // The time left is recomputed on each pass, so the whole call waits no longer than limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (out_ < 0 || left.count() <= 0) return std::nullopt;
    pollfd fd{out_, POLLIN, 0};
    // On timeout or a poll error, the loop goes back and the time-left check ends it.
    if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    // At end of output out_ is closed; text after the last newline stays in buffer_ and is never
    // returned.
    if (n <= 0) {
      ::close(out_);
      out_ = -1;
      continue;
    }
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace quillet_test

namespace quillet_test {

XServer::XServer() {
  int fds[2];
  if (::pipe(fds) != 0) return;
  // If fork fails, pid_ is -1 and display_ stays empty.
  pid_ = ::fork();
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::close(fds[0]);
    // With -displayfd, Xvfb chooses a free display and writes its number and a newline to this
    // descriptor once it is ready.
    const std::string fd = std::to_string(fds[1]);
    ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "800x600x24",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  // This blocks until Xvfb writes its number, so a non-empty display_ means the server is ready.
  std::string number;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
  ::close(fds[0]);
  // Example: "1" becomes ":1".
  if (!number.empty()) display_ = ":" + number;
}

XServer::~XServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

SignedArchive sign_archive(const std::string& archive) {
  TempDir dir;
  write_file(dir / "a.zip", archive);
  // -rawin signs the file's raw bytes rather than a digest of them.
  auto sig = run_command({"openssl", "pkeyutl", "-sign", "-inkey", QUILLET_TEST_BUNDLE_KEY, "-rawin", "-in",
                          (dir / "a.zip").string(), "-out", (dir / "a.sig").string()});
  if (sig.exit_code != 0) throw std::runtime_error("openssl pkeyutl -sign: " + sig.err);
  // With -r, openssl prints the hex digest then " *path"; the first 64 characters are the SHA-256.
  auto digest = run_command({"openssl", "dgst", "-sha256", "-r", (dir / "a.zip").string()});
  if (digest.exit_code != 0) throw std::runtime_error("openssl dgst: " + digest.err);
  static const char* hex = "0123456789abcdef";
  std::string signature;
  // Each byte becomes two lowercase hex digits, high nibble first: 0xA7 gives "a7".
  for (unsigned char b : read_file(dir / "a.sig")) {
    signature.push_back(hex[b >> 4]);
    signature.push_back(hex[b & 15]);
  }
  return {archive, digest.out.substr(0, 64), signature};
}

}  // namespace quillet_test
