// Starting the running program again: the executable and arguments are taken
// when the application is built, so a package replaced on disk meanwhile is
// started from the same path.
#pragma once

#include <filesystem>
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

}  // namespace quillet_lib::shell
