// Installed-state inspection: which plug-in formats of a product are present, and which version is
// installed. Pure functions of their arguments and of the disk at the moment of the call; nothing
// fails, anything missing or unreadable counts as absent.
#pragma once

#include "catalog/settings.hpp"
#include "runtime/version.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app {

struct InstallationState {
  std::vector<std::string> installed_formats;  // "VST3" and "AU", at most one of each, in that order
  std::optional<std::string> installed_version;
  bool operator==(const InstallationState&) const = default;
};

// The system plug-in root "/Library/Audio/Plug-Ins" (under the host root).
std::filesystem::path system_audio_plugins_root();
// The Audio Unit folder: always the system one, root + "Components".
std::filesystem::path audio_unit_dir();
// The VST3 folder the settings choose: the trimmed custom folder when enabled and not blank,
// else root + "VST3".
std::filesystem::path vst3_dir(const TeskSettings& settings);

// The base names of a product's plug-in bundles, in the order they are tried; empty for an
// unknown identifier. A file name is a base name plus ".vst3" or ".component".
std::vector<std::string> plugin_bundle_names(std::string_view product_id);

// CFBundleShortVersionString of the bundle's Contents/Info.plist (binary, XML or the old text
// form), trimmed; nothing when missing, unreadable, not a string or blank.
std::optional<std::string> read_bundle_version(const std::filesystem::path& bundle);
// The same for the property list's bytes.
std::optional<std::string> plist_short_version(std::string_view plist_bytes);
// The string under `key` in the top-level dictionary of a property list in the old text form
// (OpenStep), escapes resolved and not trimmed; nothing when the text is not such a property
// list or the value is not a string.
std::optional<std::string> text_plist_string(std::string_view text, std::string_view key);


// What of the product is installed, and the installed version chosen by the format settings.
InstallationState inspect_product(std::string_view product_id, const TeskSettings& settings);

}  // namespace app
