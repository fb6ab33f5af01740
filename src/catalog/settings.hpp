// The user's settings: the record, its file "settings.v2.json" with the migration of older
// records and the import of the legacy XML settings file, the validation applied when saving, and
// the bodies of the commands "get_settings" and "save_settings".
//
// Nothing keeps the settings in memory: every caller loads them afresh with app::load_settings.
#pragma once

#include "catalog/json_reader.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace app {

struct TeskSettings {
  std::uint8_t schema = 3;
  std::string language = "en";
  bool installVst3 = true;
  bool installAudioUnit = true;
  bool customVst3Enabled = false;
  std::string customVst3Directory;
  std::string contentDirectory = "/Users/Shared/Kelvo Audio";  // stored and edited, read by no operation
  bool checkTeskUpdatesAutomatically = true;
  bool downloadTeskUpdatesAutomatically = true;
  bool installTeskUpdatesAutomatically = true;

  // The default record (every key at its default).
  static TeskSettings defaults() { return {}; }
  bool operator==(const TeskSettings&) const = default;
};

// Reads a settings record by the settings' rules: every key optional (a missing key takes its
// default, not a stored value), unknown keys ignored, a wrong type makes the whole record
// unreadable, nothing but white space after the object. Used for the file and for the argument of
// "save_settings" (the command layer reads the argument with it).
std::expected<TeskSettings, std::string> read_settings(std::string_view text);

// Compact JSON, every key in record order. Answer of "get_settings".
std::expected<std::string, std::string> write_settings(const TeskSettings& settings);

// The stored settings, else the imported legacy settings, else the defaults. Never fails. May
// write the settings file (migration of a schema 2 record, legacy import), except over the file of
// a later schema, which a legacy import never replaces.
TeskSettings load_settings();

// The text for a custom VST3 folder that cannot be used: blank, or not an absolute path.
inline constexpr const char* CUSTOM_VST3_REQUIRED = "Choose a custom VST3 directory or disable the custom path.";

// The custom VST3 folder the settings name, trimmed of white space, when it can be one: an absolute
// path. Nothing for a blank or relative one (which the save refuses and no operation may use).
std::optional<std::filesystem::path> custom_vst3_folder(const TeskSettings& settings);

// Validates and writes the settings file. A settings file that cannot be read is first kept
// beside it as "settings.v2.json.unreadable".
std::expected<void, std::string> save_settings_to_disk(const TeskSettings& settings);

// The body of "save_settings": takes an operation guard, saves, then hands the three update
// settings to the self-updater through the process's re-initialiser hook.
std::expected<void, std::string> save_settings(const TeskSettings& settings);

// The body of "get_settings".
inline TeskSettings get_settings() { return load_settings(); }

// ---- Re-initialising the self-updater after a save ----
// The self-updater lives in a higher module; the start-up wires it as the process's
// `reinitialise_updater` hook (installer/process_hooks.hpp), which gets checkTeskUpdatesAutomatically,
// downloadTeskUpdatesAutomatically and installTeskUpdatesAutomatically and returns the update
// bridge's status (0 for success). A non-zero status makes the save answer "The Kelvo Tesk update
// service is not available in this build." (the settings stay saved). While none is wired (tools,
// tests) there is nothing to re-initialise and the save succeeds once the file is written.

// ---- The legacy settings file ----
// name -> value pairs of the legacy file's "VALUE" elements.
using LegacyValues = std::map<std::string, std::string, std::less<>>;

// The legacy boolean: "1", or four characters equal to "true" in any ASCII case, is true; any other
// value is false; an absent name gives `default_value`.
bool bool_value(const LegacyValues& values, std::string_view name, bool default_value);

// Collects the pairs of the "VALUE" elements of an XML document, up to its end or its first XML
// error (pairs read before the error are kept). An attribute the XML reader rejects (a repeated
// one, an unknown entity or a stray "<" in its value) is skipped and reading goes on.
LegacyValues read_legacy_values(std::string_view xml);

// The settings the legacy pairs stand for.
TeskSettings settings_from_legacy(const LegacyValues& values);

}  // namespace app

template <>
struct json_reader::Record<app::TeskSettings> {
  using R = app::TeskSettings;
  static constexpr std::string_view name = "TeskSettings";
  static constexpr auto fields = std::make_tuple(
      field("schema", &R::schema), field("language", &R::language), field("installVst3", &R::installVst3),
      field("installAudioUnit", &R::installAudioUnit), field("customVst3Enabled", &R::customVst3Enabled),
      field("customVst3Directory", &R::customVst3Directory), field("contentDirectory", &R::contentDirectory),
      field("checkTeskUpdatesAutomatically", &R::checkTeskUpdatesAutomatically),
      field("downloadTeskUpdatesAutomatically", &R::downloadTeskUpdatesAutomatically),
      field("installTeskUpdatesAutomatically", &R::installTeskUpdatesAutomatically));
};
