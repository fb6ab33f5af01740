// The host layer's view of the machine: where the fixed system locations live and which system
// version runs. On the maker's own platform these are the real root folder and the real version;
// here every fixed system path is resolved under one host root, so a sandbox can stand in for the
// whole system (tests, the demo) without the application code knowing.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace host {

// The host system root: the value of KELVO_HOST_ROOT when it is set and not empty, else "/".
std::filesystem::path root();

// Resolves a fixed absolute system path ("/Library/Audio/Plug-Ins", "/Volumes", ...) under the
// host root. The path is joined as given: nothing is normalised or resolved.
std::filesystem::path system_path(std::string_view absolute_path);

// The running system's version, from the root's System/Library/CoreServices/SystemVersion.plist
// ("ProductVersion"); 14.0 when the file or the key is missing or unreadable.
struct SystemVersion {
  unsigned major = 14;
  unsigned minor = 0;
  unsigned patch = 0;
  std::string text = "14.0";
};
SystemVersion system_version();

// True when the running system is older than major.minor.
bool system_older_than(unsigned major, unsigned minor = 0);

}  // namespace host
