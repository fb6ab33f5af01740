// Writes the page's security policy, as the application serves it before the framework adds the
// script hash, into an ES module that the browser tests import:
//   export const CONTENT_SECURITY_POLICY = "...";
// so the tests serve the page under the application's own policy, not a copy of it.
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "context/context.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <module.mjs>\n", argv[0]);
    return 2;
  }
  // A JSON string is also a JavaScript string literal.
  const std::string literal = nlohmann::json(std::string(context::CONTENT_SECURITY_POLICY)).dump();
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << "// Written by the build from the application's context: do not edit.\n"
      << "export const CONTENT_SECURITY_POLICY = " << literal << ";\n";
  out.flush();
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
