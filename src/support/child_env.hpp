// The environment of the programs the launcher starts: the launcher's own,
// except that a variable the launcher set for itself alone has the value the
// user gave it (or none) again.
#pragma once

#include <string>
#include <vector>

namespace quillet_lib {

// Sets `name` to `value` in this process's environment and remembers the
// value it had before, or that it had none, for the programs it starts.
// Changes the environment: call it before other threads exist.
void set_env_for_launcher_only(const std::string& name, const std::string& value);

// This process's environment as "NAME=value" entries, with each variable
// that set_env_for_launcher_only set back at the user's value.
std::vector<std::string> child_environment();

// An environment in the form exec and posix_spawn take it: by default
// child_environment(), or the given entries.
class ChildEnvp {
 public:
  ChildEnvp();
  explicit ChildEnvp(std::vector<std::string> entries);
  ChildEnvp(const ChildEnvp&) = delete;
  ChildEnvp& operator=(const ChildEnvp&) = delete;

  // Null-terminated; valid while this object lives.
  char** get() { return pointers_.data(); }

 private:
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
};

}  // namespace quillet_lib
