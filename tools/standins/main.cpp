// Dispatches to the stand-in named by argv[0]'s base name, or by the first argument
// ("kelvo-standin pkgutil --check-signature ..."). "kelvo-standin link ROOT" lays every
// registered tool into ROOT at its macOS path as a symbolic link to this program.
#include "standin.hpp"

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string name = std::filesystem::path(argv[0]).filename().string();
  if (name == "kelvo-standin") {
    if (args.size() == 2 && args[0] == "link") {
      std::error_code ec;
      auto self = std::filesystem::canonical("/proc/self/exe", ec);
      if (ec) return 1;
      return standin::link_all(args[1], self);
    }
    if (args.empty()) {
      std::fprintf(stderr, "usage: kelvo-standin TOOL ARGS... | kelvo-standin link ROOT\n");
      return 64;
    }
    name = args.front();
    args.erase(args.begin());
  }
  return standin::run(name, args);
}
