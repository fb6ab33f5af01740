// The table of registered tools and what they share: answer files and the desktop check.
#include "standin.hpp"

#include "host/system.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <system_error>

namespace standin {
namespace {

// A function-local static, so registrations run from static objects in other files find the map
// already constructed, whatever order those files initialise in.
std::map<std::string, Entry>& table() {
  static std::map<std::string, Entry> entries;
  return entries;
}

// Where each tool lives on macOS.
std::string macos_location(const std::string& name) {
  if (name == "pkgutil" || name == "installer") return "/usr/sbin/" + name;
  return "/usr/bin/" + name;
}

// A variable set to an empty string counts as unset.
bool set(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr && *value != '\0';
}

}  // namespace

// A second registration under the same name replaces the first.
Registration::Registration(const char* name, Entry entry) { table()[name] = entry; }

int run(const std::string& name, const std::vector<std::string>& args) {
  auto found = table().find(name);
  if (found == table().end()) {
    std::fprintf(stderr, "%s: no such stand-in tool\n", name.c_str());
    return 127;
  }
  return found->second(args);
}

int link_all(const std::filesystem::path& root, const std::filesystem::path& program) {
  for (const auto& [name, entry] : table()) {
    (void)entry;
    // The leading "/" is dropped because joining an absolute path would replace `root` instead of
    // appending beneath it.
    std::filesystem::path target = root / macos_location(name).substr(1);
    std::error_code ec;
    std::filesystem::create_directories(target.parent_path(), ec);
    // Anything already at the target is removed first, so the link can be made; a missing target
    // is fine.
    std::filesystem::remove(target, ec);
    std::filesystem::create_symlink(program, target, ec);
    // Stops at the first tool that cannot be linked; links already made stay in place.
    if (ec) {
      std::fprintf(stderr, "could not link %s: %s\n", target.c_str(), ec.message().c_str());
      return 1;
    }
  }
  return 0;
}

std::filesystem::path answer_file(std::string_view tool) {
  return host::system_path("/private/var/db/kelvo-standin/" + std::string(tool) + "-answers.json");
}

std::optional<nlohmann::json> answers(std::string_view tool) {
  std::ifstream in(answer_file(tool));
  if (!in) return std::nullopt;
  // Parsing without exceptions yields a discarded value for malformed JSON. That value is not an
  // object, so it returns nullopt like a non-object document.
  auto parsed = nlohmann::json::parse(in, nullptr, false);
  if (!parsed.is_object()) return std::nullopt;
  return parsed;
}

bool has_desktop() { return set("DISPLAY") || set("WAYLAND_DISPLAY"); }

}  // namespace standin
