// A child process owned by the launcher: started with posix_spawn, every
// descriptor of ours close-on-exec, and always reaped. Dropping a handle whose
// process still runs ends that process, so no child outlives its owner.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/result.hpp"
#include "support/unique_fd.hpp"

namespace quillet_lib::api_bridge {

class ChildProcess {
 public:
  ChildProcess(pid_t pid, UniqueFd stdin_writer);
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }

  // The wait status once the process has ended (reaping it on the first
  // call that sees it ended); empty while it runs or when the query fails.
  std::optional<int> try_wait();

  // Blocks until the process has ended and reaps it; empty when that fails.
  std::optional<int> wait();

  // SIGKILL, unless the process has already been reaped (its id may then
  // belong to someone else). The outcome is not reported.
  void kill();

  // Closes the launcher's end of the standard-input pipe, if any.
  void close_stdin() { stdin_.reset(); }

 private:
  void finish();

  pid_t pid_ = -1;
  UniqueFd stdin_;
  std::optional<int> status_;
};

struct SpawnOptions {
  // Looked up on the launcher's PATH when it holds no "/".
  std::filesystem::path program;
  // The arguments after the program name.
  std::vector<std::string> args;
  std::optional<std::filesystem::path> cwd;
  // "NAME=value" entries; absent means the environment the launcher gives
  // every program it starts (support/child_env.hpp).
  std::optional<std::vector<std::string>> env;
  // A pipe whose writing end the handle keeps; otherwise /dev/null.
  bool stdin_pipe = false;
  // Descriptors for standard output and error; -1 means /dev/null.
  int stdout_fd = -1;
  int stderr_fd = -1;
};

// Starts the process. The error is the OS error text of the failed step
// (including a program that cannot be executed).
Result<ChildProcess> spawn(const SpawnOptions& options);

// How an ended process is described: "exit status: 1", "signal: 9 (SIGKILL)",
// with " (core dumped)" appended when a core image was written.
std::string exit_status_text(int wait_status);

}  // namespace quillet_lib::api_bridge
