#include "catalog/settings.hpp"

#include "catalog/paths.hpp"
#include "catalog/text.hpp"
#include "installer/process_hooks.hpp"
#include "installer/update_activity.hpp"

#include <expat.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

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

// A record the settings file may hold: readable, of schema 2 or 3.
bool acceptable(std::string_view bytes) {
  auto record = read_settings(bytes);
  return record && (record->schema == 2 || record->schema == 3);
}

// A file written by a later version of the application: a JSON object whose "schema" is a number
// above 3, whatever its other keys hold.
bool newer_schema(std::string_view bytes) {
  const auto value = nlohmann::json::parse(bytes, nullptr, false);
  if (!value.is_object()) return false;
  const auto schema = value.find("schema");
  return schema != value.end() && schema->is_number() && *schema > 3;
}

// Before a settings file that cannot be read is replaced, its bytes are kept beside it as
// "settings.v2.json.unreadable" (the latest such file), so the user's settings are never silently
// lost. A failure to keep the copy stops the replacement.
std::expected<void, std::string> keep_unreadable(const std::filesystem::path& file) {
  auto bytes = read_whole(file);
  if (!bytes || acceptable(*bytes)) return {};
  std::filesystem::path copy = file;
  copy += ".unreadable";
  return paths::atomic_write(copy, *bytes);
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

// One pass of expat over the legacy text: the pairs it collects, the general entities the
// document declares, and where and why it stopped.
struct LegacyPass {
  LegacyValues values;
  std::set<std::string, std::less<>> declared;
  XML_Error error = XML_ERROR_NONE;
  std::size_t error_at = 0;
};

void XMLCALL on_start(void* user, const XML_Char* name, const XML_Char** attributes) {
  if (std::string_view(name) != "VALUE") return;
  const char* key = nullptr;
  const char* value = nullptr;
  for (const XML_Char** a = attributes; *a != nullptr; a += 2) {
    if (std::string_view(a[0]) == "name") key = a[1];
    else if (std::string_view(a[0]) == "val") value = a[1];
  }
  if (key != nullptr && value != nullptr) static_cast<LegacyPass*>(user)->values.insert_or_assign(key, value);
}

void XMLCALL on_entity(void* user, const XML_Char* name, int parameter_entity, const XML_Char*, int,
                       const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*) {
  if (parameter_entity == 0) static_cast<LegacyPass*>(user)->declared.emplace(name);
}

LegacyPass read_legacy_pass(std::string_view xml) {
  LegacyPass pass;
  // The text has been checked to be UTF-8; a declared encoding does not change that.
  std::unique_ptr<XML_ParserStruct, void (*)(XML_Parser)> parser(XML_ParserCreate("UTF-8"), XML_ParserFree);
  if (!parser) return pass;
  XML_SetUserData(parser.get(), &pass);
  XML_SetStartElementHandler(parser.get(), on_start);
  XML_SetEntityDeclHandler(parser.get(), on_entity);
  constexpr std::size_t chunk = 1 << 16;
  std::size_t offset = 0;
  do {
    const std::size_t n = std::min(chunk, xml.size() - offset);
    const bool last = offset + n == xml.size();
    if (XML_Parse(parser.get(), xml.data() + offset, static_cast<int>(n), last ? 1 : 0) != XML_STATUS_OK) {
      pass.error = XML_GetErrorCode(parser.get());
      pass.error_at = static_cast<std::size_t>(std::max<XML_Index>(0, XML_GetCurrentByteIndex(parser.get())));
      break;
    }
    offset += n;
  } while (offset < xml.size());
  return pass;
}

bool xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// One attribute of a start tag as written: `from` is the white space before it, `to` is just
// past its closing quote.
struct WrittenAttribute {
  std::size_t from = 0, name_at = 0, to = 0;
  std::string_view name, value;
};

// The attributes of the start tag at `at`, read leniently (a value runs to its closing quote,
// whatever it holds); nothing when the markup there is no start tag.
std::optional<std::vector<WrittenAttribute>> start_tag_attributes(std::string_view xml, std::size_t at) {
  auto name_char = [](char c) { return !xml_space(c) && c != '/' && c != '>' && c != '=' && c != '"' && c != '\''; };
  if (at >= xml.size() || xml[at] != '<') return std::nullopt;
  std::size_t i = at + 1;
  const std::size_t name_from = i;
  while (i < xml.size() && name_char(xml[i]) && xml[i] != '<' && xml[i] != '!' && xml[i] != '?') ++i;
  if (i == name_from) return std::nullopt;
  std::vector<WrittenAttribute> attributes;
  while (true) {
    const std::size_t space = i;
    while (i < xml.size() && xml_space(xml[i])) ++i;
    if (i >= xml.size()) return std::nullopt;
    if (xml[i] == '>' || xml[i] == '/') return attributes;
    if (i == space) return std::nullopt;
    WrittenAttribute a;
    a.from = space;
    a.name_at = i;
    while (i < xml.size() && name_char(xml[i])) ++i;
    a.name = xml.substr(a.name_at, i - a.name_at);
    while (i < xml.size() && xml_space(xml[i])) ++i;
    if (a.name.empty() || i >= xml.size() || xml[i] != '=') return std::nullopt;
    ++i;
    while (i < xml.size() && xml_space(xml[i])) ++i;
    if (i >= xml.size() || (xml[i] != '"' && xml[i] != '\'')) return std::nullopt;
    const std::size_t close = xml.find(xml[i], i + 1);
    if (close == std::string_view::npos) return std::nullopt;
    a.value = xml.substr(i + 1, close - i - 1);
    a.to = i = close + 1;
    attributes.push_back(a);
  }
}

// Whether a value refers to a named entity that the document cannot resolve: neither one of the
// five predefined ones nor (when `declared` is given) one it declares.
bool refers_to_unknown_entity(std::string_view value, const std::set<std::string, std::less<>>* declared) {
  static constexpr std::string_view predefined[] = {"lt", "gt", "amp", "apos", "quot"};
  for (std::size_t amp = value.find('&'); amp != std::string_view::npos; amp = value.find('&', amp + 1)) {
    const std::size_t end = value.find(';', amp);
    if (end == std::string_view::npos || amp + 1 >= value.size() || value[amp + 1] == '#') continue;
    const std::string_view name = value.substr(amp + 1, end - amp - 1);
    if (std::find(std::begin(predefined), std::end(predefined), name) != std::end(predefined)) continue;
    if (declared == nullptr || !declared->contains(name)) return true;
  }
  return false;
}

// The attribute the reader rejected when it stopped, found in the start tag around the error:
// the repeated one, the one whose text holds the error, or (for an entity the reader reports at
// the start of the tag) the first one that refers to an entity it cannot resolve.
std::optional<WrittenAttribute> rejected_attribute(std::string_view xml, const LegacyPass& pass) {
  const bool entity_error = pass.error == XML_ERROR_UNDEFINED_ENTITY || pass.error == XML_ERROR_RECURSIVE_ENTITY_REF ||
                            pass.error == XML_ERROR_BINARY_ENTITY_REF ||
                            pass.error == XML_ERROR_ATTRIBUTE_EXTERNAL_ENTITY_REF;
  if (pass.error_at >= xml.size()) return std::nullopt;
  std::size_t tag = pass.error_at;
  if (!(entity_error && xml[tag] == '<')) {
    // No "<" can stand in the tag's text before the error: it would have been the error itself.
    if (tag == 0) return std::nullopt;
    tag = xml.rfind('<', tag - 1);
    if (tag == std::string_view::npos) return std::nullopt;
  }
  const auto attributes = start_tag_attributes(xml, tag);
  if (!attributes) return std::nullopt;
  if (entity_error && tag == pass.error_at) {
    const auto* declared = pass.error == XML_ERROR_UNDEFINED_ENTITY ? &pass.declared : nullptr;
    for (const auto& a : *attributes) {
      if (refers_to_unknown_entity(a.value, declared)) return a;
    }
    return std::nullopt;
  }
  for (const auto& a : *attributes) {
    if (pass.error_at >= a.name_at && pass.error_at < a.to) return a;
  }
  return std::nullopt;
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
  // Expat stops at the first error. When the error is an attribute it rejects (a repeated one, an
  // unknown entity in a value), that attribute is taken out of the text and the text read again
  // from the start; every other error ends the reading with the pairs collected before it. Each
  // round removes text, so the rounds come to an end.
  std::string text(xml);
  while (true) {
    LegacyPass pass = read_legacy_pass(text);
    if (pass.error == XML_ERROR_NONE) return std::move(pass.values);
    const auto rejected = rejected_attribute(text, pass);
    if (!rejected) return std::move(pass.values);
    text.erase(rejected->from, rejected->to - rejected->from);
  }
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
  bool newer = false;
  if (auto file = paths::settings_file()) {
    if (auto bytes = read_whole(*file)) {
      newer = newer_schema(*bytes);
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
  // 3. The legacy file. Its import never replaces the settings of a later version of the
  // application: they are answered from the legacy file but not written.
  auto home = paths::home_dir();
  if (!home) return TeskSettings::defaults();
  auto legacy = read_whole(*home / "Library/Application Support/Kelvo Audio/Kelvo Tesk/Kelvo Tesk.settings");
  if (!legacy || !text::is_utf8(*legacy)) return TeskSettings::defaults();
  TeskSettings imported = settings_from_legacy(read_legacy_values(*legacy));
  if (!newer) (void)save_settings_to_disk(imported);
  return imported;
}

std::optional<std::filesystem::path> custom_vst3_folder(const TeskSettings& settings) {
  const std::string_view folder = text::trim_unicode(settings.customVst3Directory);
  if (folder.empty() || folder.front() != '/') return std::nullopt;
  return std::filesystem::path(std::string(folder));
}

std::expected<void, std::string> save_settings_to_disk(const TeskSettings& settings) {
  if (settings.schema != 3 || !known_language(settings.language) ||
      !(settings.installVst3 || settings.installAudioUnit))
    return std::unexpected("The Tesk settings are invalid.");
  // A relative folder would be resolved against whatever folder the application was started in.
  if (settings.customVst3Enabled && !custom_vst3_folder(settings)) return std::unexpected(CUSTOM_VST3_REQUIRED);
  auto file = paths::settings_file();
  if (!file) return std::unexpected(file.error());
  if (auto kept = keep_unreadable(*file); !kept) return kept;
  return paths::atomic_write_json(*file, settings);
}

std::expected<void, std::string> save_settings(const TeskSettings& settings) {
  auto guard = updater::ACTIVITY->begin();
  if (!guard) return std::unexpected(guard.error());
  if (auto saved = save_settings_to_disk(settings); !saved) return saved;
  const auto hooks = process_hooks();
  if (hooks->reinitialise_updater &&
      hooks->reinitialise_updater(settings.checkTeskUpdatesAutomatically, settings.downloadTeskUpdatesAutomatically,
                   settings.installTeskUpdatesAutomatically) != 0)
    return std::unexpected("The Kelvo Tesk update service is not available in this build.");
  return {};
}

}  // namespace app
