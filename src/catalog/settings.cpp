#include "catalog/settings.hpp"

#include "catalog/paths.hpp"
#include "catalog/text.hpp"
#include "installer/update_activity.hpp"

#include <expat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>

namespace app {

namespace {

constexpr std::string_view LANGUAGES[] = {"en", "pt", "es", "fr", "de"};

bool known_language(std::string_view code) {
  return std::find(std::begin(LANGUAGES), std::end(LANGUAGES), code) != std::end(LANGUAGES);
}

std::optional<std::string> read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

std::mutex hook_mutex;
UpdaterReinitialiser& hook() {
  static UpdaterReinitialiser registered;
  return registered;
}

std::string legacy_language(const LegacyValues& values) {
  auto it = values.find("language");
  if (it == values.end()) return "en";
  std::string code(text::trim_unicode(it->second));
  for (char& c : code) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '_') c = '-';
  }
  code = code.substr(0, code.find('-'));
  return known_language(code) ? code : "en";
}

std::optional<std::string> legacy_text(const LegacyValues& values, std::string_view name) {
  auto it = values.find(name);
  if (it == values.end()) return std::nullopt;
  return std::string(text::trim_unicode(it->second));
}

void XMLCALL on_start(void* user, const XML_Char* name, const XML_Char** attributes) {
  if (std::string_view(name) != "VALUE") return;
  const char* key = nullptr;
  const char* value = nullptr;
  for (const XML_Char** a = attributes; *a != nullptr; a += 2) {
    if (std::string_view(a[0]) == "name") key = a[1];
    else if (std::string_view(a[0]) == "val") value = a[1];
  }
  if (key != nullptr && value != nullptr) static_cast<LegacyValues*>(user)->insert_or_assign(key, value);
}

}  // namespace

std::expected<TeskSettings, std::string> read_settings(std::string_view text) {
  return json_reader::read<TeskSettings>(text, {.keys_optional = true});
}

std::expected<std::string, std::string> write_settings(const TeskSettings& settings) {
  return json_reader::write(settings);
}

bool bool_value(const LegacyValues& values, std::string_view name, bool default_value) {
  auto it = values.find(name);
  if (it == values.end()) return default_value;
  const std::string& v = it->second;
  if (v == "1") return true;
  if (v.size() != 4) return false;
  constexpr std::string_view word = "true";
  for (std::size_t i = 0; i < 4; ++i) {
    char c = v[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

LegacyValues read_legacy_values(std::string_view xml) {
  LegacyValues values;
  // The text has been checked to be UTF-8; a declared encoding does not change that.
  std::unique_ptr<XML_ParserStruct, void (*)(XML_Parser)> parser(XML_ParserCreate("UTF-8"), XML_ParserFree);
  if (!parser) return values;
  XML_SetUserData(parser.get(), &values);
  XML_SetStartElementHandler(parser.get(), on_start);
  constexpr std::size_t chunk = 1 << 16;
  std::size_t offset = 0;
  do {
    const std::size_t n = std::min(chunk, xml.size() - offset);
    const bool last = offset + n == xml.size();
    if (XML_Parse(parser.get(), xml.data() + offset, static_cast<int>(n), last ? 1 : 0) != XML_STATUS_OK) break;
    offset += n;
  } while (offset < xml.size());
  return values;
}

TeskSettings settings_from_legacy(const LegacyValues& values) {
  TeskSettings s;
  s.installVst3 = bool_value(values, "installVst3", true);
  s.installAudioUnit = bool_value(values, "installAudioUnit", true);
  s.customVst3Enabled = bool_value(values, "customVst3Enabled", false);
  s.customVst3Directory = legacy_text(values, "customVst3Directory").value_or("");
  if (auto content = legacy_text(values, "contentDirectory"); content && !content->empty())
    s.contentDirectory = *content;
  s.checkTeskUpdatesAutomatically = bool_value(values, "autoCheckUpdates", true);
  s.downloadTeskUpdatesAutomatically = bool_value(values, "autoDownloadUpdates", true);
  s.installTeskUpdatesAutomatically = true;
  s.language = legacy_language(values);
  s.schema = 3;
  return s;
}

TeskSettings load_settings() {
  // 1. The settings file, when it holds a readable record of schema 2 or 3.
  if (auto file = paths::settings_file()) {
    if (auto bytes = read_whole(*file)) {
      if (auto record = read_settings(*bytes); record && (record->schema == 2 || record->schema == 3)) {
        // 2. A schema 2 record is migrated; a refused or failed save changes nothing.
        if (record->schema == 2) {
          record->schema = 3;
          (void)save_settings_to_disk(*record);
        }
        return *record;
      }
    }
  }
  // 3. The legacy file.
  auto home = paths::home_dir();
  if (!home) return TeskSettings::defaults();
  auto legacy = read_whole(*home / "Library/Application Support/Kelvo Audio/Kelvo Tesk/Kelvo Tesk.settings");
  if (!legacy || !text::is_utf8(*legacy)) return TeskSettings::defaults();
  TeskSettings imported = settings_from_legacy(read_legacy_values(*legacy));
  (void)save_settings_to_disk(imported);
  return imported;
}

std::expected<void, std::string> save_settings_to_disk(const TeskSettings& settings) {
  if (settings.schema != 3 || !known_language(settings.language) ||
      !(settings.installVst3 || settings.installAudioUnit))
    return std::unexpected("The Tesk settings are invalid.");
  if (settings.customVst3Enabled && text::trim_unicode(settings.customVst3Directory).empty())
    return std::unexpected("Choose a custom VST3 directory or disable the custom path.");
  auto file = paths::settings_file();
  if (!file) return std::unexpected(file.error());
  return paths::atomic_write_json(*file, settings);
}

std::expected<void, std::string> save_settings(const TeskSettings& settings) {
  auto guard = updater::ACTIVITY->begin();
  if (!guard) return std::unexpected(guard.error());
  if (auto saved = save_settings_to_disk(settings); !saved) return saved;
  UpdaterReinitialiser reinitialise;
  {
    std::lock_guard lock(hook_mutex);
    reinitialise = hook();
  }
  if (reinitialise &&
      reinitialise(settings.checkTeskUpdatesAutomatically, settings.downloadTeskUpdatesAutomatically,
                   settings.installTeskUpdatesAutomatically) != 0)
    return std::unexpected("The Kelvo Tesk update service is not available in this build.");
  return {};
}

void set_updater_reinitialiser(UpdaterReinitialiser registered) {
  std::lock_guard lock(hook_mutex);
  hook() = std::move(registered);
}

}  // namespace app
