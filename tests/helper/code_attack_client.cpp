// An attacker's program in process-level tests: once its standard input ends, it asks the helper to
// remove a product and prints the outcome. The wait lets a test change the program's file (delete
// it, swap what lies around it) while it runs.
#include "code_attack.hpp"

#include <cstdio>
#include <iostream>

int main() {
  std::printf("ready\n");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  std::printf("%s\n", helper_test::ask_helper_to_remove_quilem().c_str());
  return 0;
}
