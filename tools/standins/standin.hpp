// One program stands in for the macOS command-line tools the system calls (hdiutil, pkgutil,
// installer, ditto, open, osascript). It is linked under each tool's name inside the host root and
// picks its behaviour from the name it was started as. Each tool lives in its own source file and
// registers itself with KELVO_STANDIN.
#pragma once

#include <string>
#include <vector>

namespace standin {

// A tool's entry: the arguments after the program name; returns the exit status.
using Entry = int (*)(const std::vector<std::string>& args);

struct Registration {
  Registration(const char* name, Entry entry);
};

}  // namespace standin

#define KELVO_STANDIN(tool_name, function) \
  static const ::standin::Registration kelvo_standin_registration_##function(tool_name, &function)
