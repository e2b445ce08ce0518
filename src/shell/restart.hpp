// Starting the running program again: the executable and arguments are taken
// when the application is built, so a package replaced on disk meanwhile is
// started from the same path.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/result.hpp"

namespace quillet_lib::shell {

struct Relaunch {
  std::filesystem::path executable;
  std::vector<std::string> args;  // the program path first
};

// The running executable (/proc/self/exe) and its arguments (/proc/self/cmdline).
Result<Relaunch> current_program();

// Starts the program with standard input, output and error on /dev/null and
// does not wait for it. Fails with the system's error text.
Status spawn_detached(const Relaunch& program);

// Adds work that must be done before the program starts again, such as giving
// up what the new process is going to claim while this one is still ending.
// Steps run in the order added, on the restarting thread, each at most once.
void before_relaunch(std::function<void()> step);

// Runs the steps added with before_relaunch that have not run yet.
void prepare_relaunch();

// prepare_relaunch, then starts `program` (none: the running executable was
// unknown); a failure is logged as "failed to restart app: ...". Does not end
// this process.
void relaunch(const std::optional<Relaunch>& program);

}  // namespace quillet_lib::shell
