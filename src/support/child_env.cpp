#include "support/child_env.hpp"

#include <unistd.h>  // environ

#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

namespace quillet_lib {
namespace {

struct Saved {
  std::mutex mutex;
  std::map<std::string, std::optional<std::string>, std::less<>> users;  // none: the user had not set it
};

Saved& saved() {
  // Never destroyed: a restart may start a program while static objects are
  // torn down.
  static auto* s = new Saved;
  return *s;
}

}  // namespace

void set_env_for_launcher_only(const std::string& name, const std::string& value) {
  Saved& s = saved();
  const std::lock_guard lock(s.mutex);
  // The first value is the user's; a later call changes only the launcher's.
  if (!s.users.contains(name)) {
    const char* before = std::getenv(name.c_str());
    s.users.emplace(name, before != nullptr ? std::optional<std::string>(before) : std::nullopt);
  }
  ::setenv(name.c_str(), value.c_str(), 1);
}

std::vector<std::string> child_environment() {
  Saved& s = saved();
  const std::lock_guard lock(s.mutex);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (!s.users.contains(entry.substr(0, entry.find('=')))) env.emplace_back(entry);
  }
  for (const auto& [name, value] : s.users) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

ChildEnvp::ChildEnvp() : ChildEnvp(child_environment()) {}

ChildEnvp::ChildEnvp(std::vector<std::string> entries) : entries_(std::move(entries)) {
  pointers_.reserve(entries_.size() + 1);
  for (auto& entry : entries_) pointers_.push_back(entry.data());
  pointers_.push_back(nullptr);
}

}  // namespace quillet_lib
