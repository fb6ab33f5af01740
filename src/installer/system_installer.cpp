/*
 * Decides whether a run of the system Installer installed the chosen formats by comparing
 * file-system stamps taken before and after it. `selected_system_bundles` builds one optional
 * stamp per chosen format. `run_system_installer` takes a first set, emits the progress event,
 * awaits the Installer through `run_command`, takes a second set and lets
 * `system_install_completed` judge the pair. Both sets come from the same root, names and flags,
 * so their entries line up position by position.
 */
#include "installer/system_installer.hpp"

#include "catalog/installed.hpp"
#include "installer/events.hpp"

#include <sys/stat.h>

#include <array>

namespace installer {

namespace fs = std::filesystem;

namespace {

// Where one system format's bundles live under the plug-ins root, the suffix each bundle name
// gets, and the name shown in the progress event.
struct SystemFormat {
  const char* folder;
  const char* extension;
  const char* label;
};
constexpr SystemFormat AUDIO_UNIT{"Components", ".component", "AU"};
constexpr SystemFormat VST3{"VST3", ".vst3", "VST3"};

// Names are tried in order, and a later name is looked at only when the earlier candidate is not a
// folder. The stat of Info.plist supplies device, inode and change time, so rewriting that file,
// even with the same version, gives a different stamp.
std::optional<SystemBundleStamp> stamp(const fs::path& folder, const std::vector<std::string>& names,
                                       const char* extension) {
  for (const auto& name : names) {
    const fs::path candidate = folder / (name + extension);
    std::error_code error;
    if (!fs::is_directory(candidate, error)) continue;
    // The first bundle that exists as a folder decides, readable or not.
    struct stat record {};
    if (::stat((candidate / "Contents/Info.plist").c_str(), &record) != 0) return std::nullopt;
    auto version = app::read_bundle_version(candidate);
    if (!version) return std::nullopt;
    return SystemBundleStamp{*version, static_cast<std::uint64_t>(record.st_dev),
                             static_cast<std::uint64_t>(record.st_ino), record.st_ctim.tv_sec,
                             record.st_ctim.tv_nsec};
  }
  return std::nullopt;
}

// Both formats give "AU + VST3" and one format gives its own label; with neither chosen the
// conditional's false branch gives "VST3".
std::string format_label(bool audio_unit, bool vst3) {
  if (audio_unit && vst3) return "AU + VST3";
  return audio_unit ? AUDIO_UNIT.label : VST3.label;
}

}  // namespace

SystemBundleStamps selected_system_bundles(const fs::path& plugins_root, const std::vector<std::string>& bundle_names,
                                           bool audio_unit, bool vst3) {
  SystemBundleStamps stamps;
  // The fixed array keeps Audio Unit before VST3, so each entry's position depends only on the
  // flags: with only `vst3` set, the single entry is the VST3 stamp.
  for (const auto& [chosen, format] : std::array{std::pair{audio_unit, AUDIO_UNIT}, std::pair{vst3, VST3}}) {
    if (chosen) stamps.push_back(stamp(plugins_root / format.folder, bundle_names, format.extension));
  }
  return stamps;
}

bool system_install_completed(const SystemBundleStamps& before, const SystemBundleStamps& after,
                              std::string_view release_version) {
  // Identical vectors mean the Installer changed nothing the stamps can see, so an already current
  // install that was not rewritten is not accepted.
  if (before == after) return false;
  for (const auto& entry : after) {
    // An absent entry fails the install just as a wrong version does. With no format chosen, both
    // vectors are empty and equal, so the result is false.
    if (!entry || entry->version != release_version) return false;
  }
  return true;
}

Command system_installer_command(const fs::path& package) {
  return {"/usr/bin/open", {"-n", "-W", "-a", INSTALLER_APPLICATION, package.string()}};
}

boost::asio::awaitable<std::expected<void, std::string>> run_system_installer(
    std::string product_id, std::vector<std::string> bundle_names, bool audio_unit, bool vst3, fs::path package,
    std::string release_version) {
  const fs::path root = app::system_audio_plugins_root();
  const auto before = selected_system_bundles(root, bundle_names, audio_unit, vst3);
  emit(product_id, "systemInstaller", 0.82, format_label(audio_unit, vst3));
  auto opening = run_command(system_installer_command(package));
  auto opened = co_await std::move(opening);
  // An Installer that ended on a signal had opened and then went away (forced to quit, killed,
  // crashed) rather than failed to open: as for one the user quit, what it left on disk decides.
  const bool closed_by_signal = opened && opened->signal != 0;
  // A tool that failed to start, or a non-zero exit without a signal, ends here; a signal skips
  // this check and goes on to the stamps.
  if (!closed_by_signal) {
    if (auto failure = command_failure(opened, "Could not open the macOS Installer"))
      co_return std::unexpected(std::move(*failure));
  }
  const auto after = selected_system_bundles(root, bundle_names, audio_unit, vst3);
  if (!system_install_completed(before, after, release_version)) {
    co_return std::unexpected(std::string(INSTALLER_NOT_COMPLETED));
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace installer
