/*
 * Entry point: hands the process to the launcher's run, which never returns.
 */
#include "lib.hpp"

int main() {
  quillet_lib::run();
}
