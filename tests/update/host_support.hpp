// What both update test hosts share: one line of output at a time, and the version of the bundle
// they run from (as they print it when they start).
#pragma once

#include <plist/plist.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace update_host {

inline void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

inline std::filesystem::path bundle_path() {
  auto exe = std::filesystem::read_symlink("/proc/self/exe");
  return exe.parent_path().parent_path().parent_path();  // <bundle>/Contents/MacOS/<program>
}

inline std::string bundle_version() {
  std::ifstream in(bundle_path() / "Contents/Info.plist", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  std::string version = "?";
  if (root != nullptr) {
    if (plist_t node = plist_dict_get_item(root, "CFBundleShortVersionString")) {
      char* text = nullptr;
      plist_get_string_val(node, &text);
      if (text) version = text;
      std::free(text);
    }
    plist_free(root);
  }
  return version;
}

}  // namespace update_host
