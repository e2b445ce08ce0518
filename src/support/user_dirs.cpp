/*
 * Finds the home folder from HOME, else from the user database entry for the real user ID. XDG
 * folders are built on that home when their variable gives no absolute path.
 */
#include "support/user_dirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace quillet_lib {

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::filesystem::path(home);
  }
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may give -1 for no limit, and 16384 bytes are assumed then. An entry that does not fit
  // makes getpwuid_r fail, and the result is empty.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || *found->pw_dir == '\0') {
    return std::nullopt;
  }
  return std::filesystem::path(found->pw_dir);
}

std::optional<std::filesystem::path> xdg_dir(const char* variable, const char* fallback) {
  if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') {
    return std::filesystem::path(value);
  }
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / fallback;
}

}  // namespace quillet_lib
