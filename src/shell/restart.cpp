/*
 * Records the running program from /proc, keeps a process-wide list of steps to run before a
 * restart, and starts the program again detached. relaunch runs prepare_relaunch first, even when
 * the program is unknown, so registered steps have given up their resources before a new process
 * can start.
 */
#include "shell/restart.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <mutex>

#include "logging/logging.hpp"
#include "shell/call_pipeline.hpp"
#include "support/child_env.hpp"
#include "support/os_error.hpp"

namespace quillet_lib::shell {
namespace {

// The steps of the one process that may restart; they run on the restarting
// thread while the rest of the process may still be busy, hence the lock.
struct RelaunchSteps {
  std::mutex mutex;
  std::vector<std::function<void()>> steps;
};

RelaunchSteps& relaunch_steps() {
  // Never destroyed: a restart may come while static objects are torn down.
  static auto* steps = new RelaunchSteps;
  return *steps;
}

}  // namespace

Result<Relaunch> current_program() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return err(os_error_text(ec.value()));
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  if (!in) return err(last_os_error_text());
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Relaunch program{std::move(exe), {}};
  std::string::size_type start = 0;
  // Example: cmdline "app", NUL, "-v", NUL yields {"app", "-v"}; the trailing NUL ends the loop
  // without an empty argument, and a last argument lacking a NUL is still taken.
  while (start < raw.size()) {
    const auto end = raw.find('\0', start);
    program.args.push_back(raw.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // An empty cmdline still gives an argv[0], the executable path.
  if (program.args.empty()) program.args.push_back(program.executable.string());
  return program;
}

Status spawn_detached(const Relaunch& program) {
  posix_spawn_file_actions_t actions;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return err(os_error_text(rc));
  // Descriptor 0 opens read-only and 1 and 2 write-only on /dev/null in the child.
  for (int fd : {0, 1, 2}) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  std::vector<char*> argv;
  for (const auto& a : program.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  ChildEnvp env;
  // posix_spawn uses the executable path as given, with no PATH search, and returns an error
  // number rather than setting errno, hence os_error_text(rc).
  const int rc = posix_spawn(&pid, program.executable.c_str(), &actions, nullptr, argv.data(), env.get());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return err(os_error_text(rc));
  return {};
}

void before_relaunch(std::function<void()> step) {
  auto& all = relaunch_steps();
  std::lock_guard lock(all.mutex);
  all.steps.push_back(std::move(step));
}

void prepare_relaunch() {
  auto& all = relaunch_steps();
  std::vector<std::function<void()>> steps;
  {
    std::lock_guard lock(all.mutex);
    // The steps are moved out under the lock and run after it is released, so each runs once and a
    // step may call before_relaunch without deadlock; steps added meanwhile wait for a later call.
    steps.swap(all.steps);
  }
  for (auto& step : steps) step();
}

void relaunch(const std::optional<Relaunch>& program) {
  prepare_relaunch();
  if (!program) {
    logging::error(TARGET, "failed to restart app: the running executable is unknown");
    return;
  }
  if (auto started = spawn_detached(*program); !started) {
    logging::error(TARGET, "failed to restart app: {}", started.error().text);
  }
}

}  // namespace quillet_lib::shell
