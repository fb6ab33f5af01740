// The system Installer route: on a Mac without the install service, the product's package is
// opened in the system's Installer application and the user goes through it. The application
// cannot see the user's choices there, so it stamps every chosen system bundle before the Installer
// opens and after it has closed, and accepts the install only when something changed and every
// chosen bundle now carries the release version.
#pragma once

#include "installer/tools.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace installer {

// The identity of one installed bundle: its version and the file-system record of its
// Contents/Info.plist.
struct SystemBundleStamp {
  std::string version;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t changed_seconds = 0;
  std::int64_t changed_nanoseconds = 0;
  bool operator==(const SystemBundleStamp&) const = default;
};

// One entry per chosen system format, Audio Unit first, then VST3; absent when no bundle was found
// or its record or version could not be read.
using SystemBundleStamps = std::vector<std::optional<SystemBundleStamp>>;

SystemBundleStamps selected_system_bundles(const std::filesystem::path& plugins_root,
                                           const std::vector<std::string>& bundle_names, bool audio_unit,
                                           bool vst3);

// False when nothing changed; otherwise true when every after entry carries the release version.
bool system_install_completed(const SystemBundleStamps& before, const SystemBundleStamps& after,
                              std::string_view release_version);

inline constexpr const char* INSTALLER_APPLICATION = "/System/Library/CoreServices/Installer.app";

// "/usr/bin/open -n -W -a <Installer.app> <package>": a new Installer opens the package, and the
// command ends when that Installer has quit.
Command system_installer_command(const std::filesystem::path& package);

inline constexpr const char* INSTALLER_NOT_COMPLETED =
    "installer_not_completed: The selected formats were not confirmed after the macOS Installer closed.";

// The route: stamps, "systemInstaller", the Installer (awaited however long the user takes), stamps
// again and the completion rule. An Installer that could not be opened, or ended with a failure
// status, fails the route with "Could not open the macOS Installer"; one that was opened and then
// ended on a signal (forced to quit, killed) has closed like any other, so the stamps decide.
boost::asio::awaitable<std::expected<void, std::string>> run_system_installer(
    std::string product_id, std::vector<std::string> bundle_names, bool audio_unit, bool vst3,
    std::filesystem::path package, std::string release_version);

}  // namespace installer
