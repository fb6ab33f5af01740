// One program stands in for the macOS command-line tools the system calls (hdiutil, pkgutil,
// installer, ditto, open, osascript). It is linked under each tool's name inside the host root and
// picks its behaviour from the name it was started as. Each tool lives in its own source file and
// registers itself with KELVO_STANDIN.
//
// Where a person would answer a dialog, the tool shows a GTK dialog on a desktop; tests put an
// answer file under the host root instead (`answers`), so nothing waits for a person.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace standin {

// A tool's entry: the arguments after the program name; returns the exit status.
using Entry = int (*)(const std::vector<std::string>& args);

struct Registration {
  Registration(const char* name, Entry entry);
};

// Runs the registered tool `name` in this process; 127 (with a message) for an unknown name.
int run(const std::string& name, const std::vector<std::string>& args);

// Lays every registered tool into `root` at its macOS path as a symbolic link to `program`.
int link_all(const std::filesystem::path& root, const std::filesystem::path& program);

// The answer file of one tool: "<host root>/private/var/db/kelvo-standin/<tool>-answers.json".
std::filesystem::path answer_file(std::string_view tool);
// Its content when the file exists and holds a JSON object.
std::optional<nlohmann::json> answers(std::string_view tool);

// True when a desktop session is there to show a window on.
bool has_desktop();

}  // namespace standin

#define KELVO_STANDIN(tool_name, function) \
  static const ::standin::Registration kelvo_standin_registration_##function(tool_name, &function)
