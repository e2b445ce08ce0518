#include "support/os_error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace quillet_lib {

std::string os_error_text(int errnum) {
  char buf[256];
  // The GNU strerror_r may return a static string instead of filling buf.
  const char* msg = strerror_r(errnum, buf, sizeof buf);
  return fmt::format("{} (os error {})", msg, errnum);
}

std::string last_os_error_text() {
  return os_error_text(errno);
}

}  // namespace quillet_lib
