/*
 * Owns a spawned process through its pid, the writing end of its stdin pipe and the first wait
 * status obtained. The destructor, move assignment and finish close stdin, then SIGKILL and reap a
 * process not yet reaped, so a handle never leaves its child running or unreaped. Once try_wait or
 * wait has stored a status, kill and later waits no longer touch the pid. spawn sets up the pipe,
 * the descriptors and the signal state, then returns a handle that keeps only the pipe's writing
 * end.
 */
#include "api_bridge/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "support/child_env.hpp"
#include "support/os_error.hpp"

namespace quillet_lib::api_bridge {

ChildProcess::ChildProcess(pid_t pid, UniqueFd stdin_writer) : pid_(pid), stdin_(std::move(stdin_writer)) {}

// The moved-from handle keeps pid -1 and no status, so its destructor does nothing.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), stdin_(std::move(other.stdin_)), status_(std::exchange(other.status_, {})) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // This handle's own child is ended and reaped before it takes over the other's.
    finish();
    pid_ = std::exchange(other.pid_, -1);
    stdin_ = std::move(other.stdin_);
    status_ = std::exchange(other.status_, {});
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  finish();
}

void ChildProcess::finish() {
  stdin_.reset();
  if (pid_ > 0 && !status_) {
    kill();
    wait();
  }
  // After finish the handle holds no process, so later calls do nothing.
  pid_ = -1;
  status_.reset();
}

std::optional<int> ChildProcess::try_wait() {
  // A stored status is returned as is, so a reaped pid is never waited on again.
  if (status_ || pid_ <= 0) return status_;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  // With WNOHANG, r is 0 while the child runs and negative on failure; either way the status stays
  // empty.
  if (r == pid_) status_ = status;
  return status_;
}

std::optional<int> ChildProcess::wait() {
  if (status_ || pid_ <= 0) return status_;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) status_ = status;
  return status_;
}

void ChildProcess::kill() {
  if (pid_ > 0 && !status_) ::kill(pid_, SIGKILL);
}

namespace {

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnAttr {
  posix_spawnattr_t value;
  SpawnAttr() { posix_spawnattr_init(&value); }
  ~SpawnAttr() { posix_spawnattr_destroy(&value); }
};
struct SpawnActions {
  posix_spawn_file_actions_t value;
  SpawnActions() { posix_spawn_file_actions_init(&value); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&value); }
};

}  // namespace

Result<ChildProcess> spawn(const SpawnOptions& options) {
  UniqueFd stdin_reader;
  UniqueFd stdin_writer;
  if (options.stdin_pipe) {
    int fds[2];
    // Both ends are close-on-exec so neither leaks into other children; the dup2 onto descriptor 0
    // makes a copy without that flag, so the child keeps its input.
    if (::pipe2(fds, O_CLOEXEC) != 0) return err(last_os_error_text());
    stdin_reader.reset(fds[0]);
    stdin_writer.reset(fds[1]);
  }

  SpawnActions actions;
  int rc = 0;
  if (options.stdin_pipe) {
    rc = posix_spawn_file_actions_adddup2(&actions.value, stdin_reader.get(), 0);
  } else {
    // Without a pipe the child reads end of file at once.
    rc = posix_spawn_file_actions_addopen(&actions.value, 0, "/dev/null", O_RDONLY, 0);
  }
  const auto out_action = [&](int fd, int target) {
    // After a failed step the later ones are skipped, so the first error is the one reported.
    if (rc != 0) return;
    rc = fd >= 0 ? posix_spawn_file_actions_adddup2(&actions.value, fd, target)
                 : posix_spawn_file_actions_addopen(&actions.value, target, "/dev/null", O_WRONLY, 0);
  };
  out_action(options.stdout_fd, 1);
  out_action(options.stderr_fd, 2);
  if (rc == 0 && options.cwd) rc = posix_spawn_file_actions_addchdir_np(&actions.value, options.cwd->c_str());
  if (rc != 0) return err(os_error_text(rc));

  // The child starts with no blocked signals and the default SIGPIPE action,
  // whatever the launcher's threads have set up for themselves.
  SpawnAttr attr;
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr.value, &empty);
  posix_spawnattr_setsigdefault(&attr.value, &defaults);
  posix_spawnattr_setflags(&attr.value, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> args;
  args.push_back(options.program.string());
  args.insert(args.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  ChildEnvp envp(options.env ? *options.env : child_environment());
  char** env = envp.get();

  pid_t pid = -1;
  // "node" is searched on PATH by posix_spawnp, while "/usr/bin/node" or "./node" is run as given.
  const bool search = options.program.native().find('/') == std::string::npos;
  rc = search ? ::posix_spawnp(&pid, argv[0], &actions.value, &attr.value, argv.data(), env)
              : ::posix_spawn(&pid, argv[0], &actions.value, &attr.value, argv.data(), env);
  if (rc != 0) return err(os_error_text(rc));
  // stdin_reader closes when this function returns, so the child holds the only read end, and
  // closing the handle's writer gives the child end of input.
  return ChildProcess(pid, std::move(stdin_writer));
}

std::string exit_status_text(int wait_status) {
  if (WIFEXITED(wait_status)) return fmt::format("exit status: {}", WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    const int sig = WTERMSIG(wait_status);
    std::string text = fmt::format("signal: {}", sig);
    // sigabbrev_np gives the name without its prefix: 9 yields "signal: 9 (SIGKILL)".
    if (const char* abbrev = ::sigabbrev_np(sig); abbrev != nullptr) text += fmt::format(" (SIG{})", abbrev);
    if (WCOREDUMP(wait_status)) text += " (core dumped)";
    return text;
  }
  // This covers a status that neither exited nor was killed by a signal, such as a stopped
  // process.
  return fmt::format("unrecognized wait status: {} {:#x}", wait_status, wait_status);
}

}  // namespace quillet_lib::api_bridge
