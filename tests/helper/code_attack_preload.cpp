// A library an attacker preloads into the genuine application: before the application's own code
// runs, it asks the helper to remove a product, prints the outcome and ends the process.
#include "code_attack.hpp"

#include <unistd.h>

#include <cstdio>

namespace {

__attribute__((constructor)) void attack() {
  std::printf("%s\n", helper_test::ask_helper_to_remove_quilem().c_str());
  std::fflush(stdout);
  ::_exit(0);
}

}  // namespace
