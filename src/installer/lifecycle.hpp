// Self-removal: the command "uninstall_tesk" moves the application bundle that holds the running
// executable to the Bin and, when that succeeded, quits the application 180 ms later. Nothing else
// is removed (plug-ins, the data folder and the install service's registration stay).
#pragma once

#include "installer/app_handle.hpp"

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace lifecycle {

// How long the application keeps running after its bundle went to the Bin, so the interface's
// answer is delivered before the window goes.
inline constexpr std::chrono::milliseconds EXIT_DELAY{180};

// The application bundle of an executable: the path itself or its nearest ancestor whose extension
// is exactly "app" (case-sensitive; a component named ".app" has none).
std::optional<std::filesystem::path> enclosing_bundle(const std::filesystem::path& executable);

// Body of "uninstall_tesk" (main thread). On success the bundle is in the Bin and a thread that
// owns the activity guard asks `app` to exit with status 0 after EXIT_DELAY, releasing the guard
// only after that request.
std::expected<void, std::string> uninstall_tesk(const installer::AppHandle& app);

}  // namespace lifecycle
