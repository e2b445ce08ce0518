// Runs one store operation of the crash test, killed before its Nth change of
// the file system when QUILLET_CRASH_AT is N. Exit 0: the operation ended.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "crash_ops.hpp"
#include "fs_interpose.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string name = argv[1];
  const char* at = std::getenv("QUILLET_CRASH_AT");
  for (const auto& op : crash_test::operations()) {
    if (op.name != name) continue;
    crash_test::archives_of("1.0.0");  // archives are built before counting starts
    crash_test::archives_of("2.0.0");
    crash_test::refuse_exchange(op.no_exchange);
    crash_test::arm(at ? std::atol(at) : 0);
    const auto done = op.run();
    const long calls = crash_test::disarm();
    if (!done) {
      std::fprintf(stderr, "%s: %s\n", name.c_str(), done.error().text.c_str());
      return 3;
    }
    std::printf("changes: %ld\n", calls);
    return 0;
  }
  return 2;
}
