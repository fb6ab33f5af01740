// What the privileged helper does with one message: the request and reply format, the checks every
// request passes before anything touches the disk, the installation of a verified package and the
// removal of installed bundles.
#pragma once

#include "host/xpc/xpc.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace helper {

inline constexpr const char* MACH_SERVICE = "com.kelvoaudio.tesk.installer";
inline constexpr const char* CLIENT_IDENTIFIER = "com.kelvoaudio.tesk";

// One request as read from its dictionary: missing or mistyped strings read as empty text, missing or
// mistyped booleans as false.
struct HelperRequest {
  std::string operation;
  std::string product;
  std::string package;
  bool audio_unit = false;
  bool vst3 = false;
  bool standalone = false;
};

// A message that is not a dictionary is no request.
std::optional<HelperRequest> decode_request(const host::xpc::Object& message);

// The reply: ok, and the error text when not ok.
host::xpc::Dictionary make_reply(const std::optional<std::string>& error);

// The team identifier of the running program's own signature.
std::optional<std::string> ownTeamIdentifier();

struct TaskResult {
  int status = -1;
  std::string output;
};
// Runs a tool and waits for it, with its standard output and error captured together.
TaskResult runTask(const std::filesystem::path& program, const std::vector<std::string>& arguments);

// Runs one request; returns the error text, or nothing on success. `team_identifier` is asked again
// for every signature check.
std::optional<std::string> handle_request(const HelperRequest& request,
                                          const std::function<std::optional<std::string>()>& team_identifier);

// The package location rule: the resolved path when the package may be used.
std::optional<std::string> resolve_package_location(const std::string& package);

// Removes what a helper that was killed left behind: staged packages and choice-changes files in its
// temporary folder, and hidden siblings of bundles half put in place or half removed in the system
// folders. Called when the helper starts and before every request, when none of its own is in use.
void reclaim_leftovers();

// The helper's temporary folder (under the host root, owned by the helper).
std::filesystem::path temporary_directory();

}  // namespace helper
