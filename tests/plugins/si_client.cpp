// A second launch in miniature: hands this process's working directory,
// arguments and activation token to the socket named by QUILLET_SI_PATH and
// prints the outcome.
// With QUILLET_SI_ORPHAN_CWD set it first makes its working directory
// unreadable by removing it.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "shell/plugins/single_instance.hpp"

namespace si = quillet_lib::shell::single_instance;

int main(int argc, char** argv) {
  if (const char* orphan = std::getenv("QUILLET_SI_ORPHAN_CWD")) {
    std::filesystem::create_directories(orphan);
    if (::chdir(orphan) != 0) return 3;
    std::filesystem::remove(orphan);
  }
  const std::vector<std::string> args(argv, argv + argc);
  switch (si::hand_over(std::getenv("QUILLET_SI_PATH"), si::current_message(args, si::launch_activation_token()))) {
    case si::Outcome::HandedOver:
      std::puts("handed-over");
      return 0;
    case si::Outcome::Listen:
      std::puts("listen");
      return 10;
    case si::Outcome::Independent:
      std::puts("independent");
      return 11;
  }
  return 4;
}
