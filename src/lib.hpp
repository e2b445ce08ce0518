// The library root: `run` assembles the application and runs it until the
// process ends.
#pragma once

namespace quillet_lib {

inline constexpr const char* TARGET = "quillet_lib";

// Builds and runs the launcher; ends the process with its exit status.
[[noreturn]] void run();

}  // namespace quillet_lib
