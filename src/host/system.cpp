/*
 * Maps fixed system paths under a root chosen by KELVO_HOST_ROOT and reads the system version from
 * that root's SystemVersion.plist. system_version reads the file afresh on each call, and
 * system_older_than compares only major and minor.
 */
#include "host/system.hpp"

#include <plist/plist.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>

namespace host {

std::filesystem::path root() {
  const char* value = std::getenv("KELVO_HOST_ROOT");
  if (value == nullptr || *value == '\0') return "/";
  return value;
}

std::filesystem::path system_path(std::string_view absolute_path) {
  std::filesystem::path base = root();
  std::string_view rest = absolute_path;
  // With root "/" the path is returned as given; otherwise leading slashes are stripped and one
  // separator joins them, so root /tmp/sb with "/Volumes", or root /tmp/sb/ with "//Volumes",
  // gives /tmp/sb/Volumes.
  if (base == "/") return std::filesystem::path(std::string(absolute_path));
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  std::string joined = base.string();
  if (joined.empty() || joined.back() != '/') joined.push_back('/');
  joined.append(rest);
  return joined;
}

namespace {

unsigned leading_number(std::string_view& text) {
  unsigned value = 0;
  std::size_t i = 0;
  // Digits stop being taken once value reaches 100000, so the number cannot overflow; one '.'
  // after it is consumed for the next call.
  while (i < text.size() && text[i] >= '0' && text[i] <= '9' && value < 100000) {
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
    ++i;
  }
  text.remove_prefix(i);
  if (!text.empty() && text.front() == '.') text.remove_prefix(1);
  return value;
}

}  // namespace

SystemVersion system_version() {
  SystemVersion result;
  std::ifstream in(system_path("/System/Library/CoreServices/SystemVersion.plist"), std::ios::binary);
  if (!in) return result;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  plist_t root_node = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root_node);
  if (root_node == nullptr) return result;
  std::unique_ptr<void, void (*)(plist_t)> owner(root_node, plist_free);
  if (plist_get_node_type(root_node) != PLIST_DICT) return result;
  plist_t node = plist_dict_get_item(root_node, "ProductVersion");
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return result;
  // Read by pointer and length: the library asserts on strings that hold a NUL byte when asked
  // for a C string copy.
  uint64_t length = 0;
  const char* raw = plist_get_string_ptr(node, &length);
  if (raw == nullptr) return result;
  std::string text(raw, static_cast<std::size_t>(length));
  std::string_view rest = text;
  // A ProductVersion not starting with a digit keeps every default.
  if (rest.empty() || rest.front() < '0' || rest.front() > '9') return result;
  result.text = text;
  // Missing parts read as 0: "13.6" gives 13, 6, 0 and "15" gives 15, 0, 0.
  result.major = leading_number(rest);
  result.minor = leading_number(rest);
  result.patch = leading_number(rest);
  return result;
}

bool system_older_than(unsigned major, unsigned minor) {
  const SystemVersion v = system_version();
  // Patch is ignored: on 13.6.1, system_older_than(14) is true and system_older_than(13, 6) is
  // false.
  return v.major < major || (v.major == major && v.minor < minor);
}

}  // namespace host
