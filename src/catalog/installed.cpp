#include "catalog/installed.hpp"

#include "catalog/text.hpp"
#include "host/system.hpp"

#include <plist/plist.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>

namespace app {

namespace {

struct BundleNames {
  std::string_view id;
  std::vector<std::string_view> names;
};

const std::vector<BundleNames>& bundle_table() {
  static const std::vector<BundleNames> table = {
      {"kelvo.pellin", {"Pellin", "PELLIN"}},
      {"kelvo.ondrail", {"Ondrail"}},
      {"kelvo.borvane", {"BORVANE"}},
      {"kelvo.quilem", {"Quilem"}},
      {"kelvo.zavel", {"ZAVEL"}},
  };
  return table;
}

bool entry_exists(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// The first existing bundle of the product in `dir`: whether one exists, and its version.
struct Found {
  bool present = false;
  std::optional<std::string> version;
};

Found find_bundle(const std::filesystem::path& dir, const std::vector<std::string>& names, std::string_view ext) {
  for (const auto& name : names) {
    const auto path = dir / (name + std::string(ext));
    if (entry_exists(path)) return {true, read_bundle_version(path)};
  }
  return {};
}

}  // namespace

std::filesystem::path system_audio_plugins_root() { return host::system_path("/Library/Audio/Plug-Ins"); }

std::filesystem::path audio_unit_dir() { return system_audio_plugins_root() / "Components"; }

std::filesystem::path vst3_dir(const TeskSettings& settings) {
  if (settings.customVst3Enabled) {
    const auto custom = text::trim_unicode(settings.customVst3Directory);
    if (!custom.empty()) return std::filesystem::path(std::string(custom));
  }
  return system_audio_plugins_root() / "VST3";
}

std::vector<std::string> plugin_bundle_names(std::string_view product_id) {
  for (const auto& row : bundle_table()) {
    if (row.id == product_id) return {row.names.begin(), row.names.end()};
  }
  return {};
}

std::optional<std::string> plist_short_version(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
  if (root == nullptr) return std::nullopt;
  std::unique_ptr<void, void (*)(plist_t)> owner(root, plist_free);
  if (plist_get_node_type(root) != PLIST_DICT) return std::nullopt;
  plist_t node = plist_dict_get_item(root, "CFBundleShortVersionString");
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  // By pointer and length: the library asserts on strings with an embedded NUL when copying them.
  std::uint64_t length = 0;
  const char* raw = plist_get_string_ptr(node, &length);
  if (raw == nullptr) return std::nullopt;
  const std::string value(raw, static_cast<std::size_t>(length));
  const auto trimmed = text::trim_unicode(value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> read_bundle_version(const std::filesystem::path& bundle) {
  std::ifstream in(bundle / "Contents" / "Info.plist", std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return plist_short_version(bytes);
}

std::vector<std::uint64_t> numeric_version(std::string_view version) {
  std::vector<std::uint64_t> numbers;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = version.find('.', start);
    const std::string_view component = version.substr(start, dot == std::string_view::npos ? dot : dot - start);
    std::uint64_t value = 0;
    bool overflow = false;
    for (char c : component) {
      if (c < '0' || c > '9') break;
      const auto digit = static_cast<std::uint64_t>(c - '0');
      if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
      value = value * 10 + digit;
    }
    numbers.push_back(overflow ? 0 : value);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return numbers;
}

bool version_is_older(std::string_view candidate, std::string_view reference) {
  const auto a = numeric_version(candidate);
  const auto b = numeric_version(reference);
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const std::uint64_t x = i < a.size() ? a[i] : 0;
    const std::uint64_t y = i < b.size() ? b[i] : 0;
    if (x != y) return x < y;
  }
  return false;
}

InstallationState inspect_product(std::string_view product_id, const TeskSettings& settings) {
  InstallationState state;
  const auto names = plugin_bundle_names(product_id);
  if (names.empty()) return state;
  const Found vst3 = find_bundle(vst3_dir(settings), names, ".vst3");
  const Found au = find_bundle(audio_unit_dir(), names, ".component");
  if (vst3.present) state.installed_formats.push_back("VST3");
  if (au.present) state.installed_formats.push_back("AU");

  if (!au.version) {
    state.installed_version = vst3.version;
  } else if (settings.installAudioUnit && !settings.installVst3) {
    state.installed_version = au.version;
  } else if (settings.installAudioUnit && settings.installVst3) {
    state.installed_version =
        !vst3.version || version_is_older(*au.version, *vst3.version) ? au.version : vst3.version;
  } else {
    state.installed_version = vst3.version ? vst3.version : au.version;
  }
  return state;
}

}  // namespace app
