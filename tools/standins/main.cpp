// Dispatches to the stand-in named by argv[0]'s base name, or by the first argument
// ("kelvo-standin pkgutil --check-signature ..."). "kelvo-standin link ROOT" lays every
// registered tool into ROOT at its macOS path as a symbolic link to this program.
#include "standin.hpp"

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>

namespace standin {
namespace {

std::map<std::string, Entry>& table() {
  static std::map<std::string, Entry> entries;
  return entries;
}

// Where each tool lives on macOS.
std::string macos_location(const std::string& name) {
  if (name == "pkgutil" || name == "installer") return "/usr/sbin/" + name;
  return "/usr/bin/" + name;
}

int link_all(const std::filesystem::path& root, const std::filesystem::path& self) {
  for (const auto& [name, entry] : table()) {
    (void)entry;
    std::filesystem::path target = root / macos_location(name).substr(1);
    std::error_code ec;
    std::filesystem::create_directories(target.parent_path(), ec);
    std::filesystem::remove(target, ec);
    std::filesystem::create_symlink(self, target, ec);
    if (ec) {
      std::fprintf(stderr, "could not link %s: %s\n", target.c_str(), ec.message().c_str());
      return 1;
    }
  }
  return 0;
}

}  // namespace

Registration::Registration(const char* name, Entry entry) { table()[name] = entry; }

}  // namespace standin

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
  auto found = standin::table().find(name);
  if (found == standin::table().end()) {
    std::fprintf(stderr, "%s: no such stand-in tool\n", name.c_str());
    return 127;
  }
  return found->second(args);
}
