// The text of an error reported by the operating system: the system's message,
// " (os error ", the number and ")".
#pragma once

#include <string>

namespace quillet_lib {

std::string os_error_text(int errnum);
// The text for the current value of errno.
std::string last_os_error_text();

}  // namespace quillet_lib
