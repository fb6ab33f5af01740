/*
 * Decides which plug-in formats of a product are on disk and which version counts as installed.
 * inspect_product maps the product identifier to bundle base names through a fixed table. It looks
 * for the first existing bundle of those names in the VST3 folder the settings choose and in the
 * system Audio Unit folder, then reads each found bundle's Contents/Info.plist. Version reading
 * tries the property-list library first and falls back to a small reader of the old text form only
 * when the library cannot parse the bytes at all. Every failure yields an empty value rather than
 * an error.
 */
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

// Built once, on the first call, as a function-local static. The names of a row are tried in the
// order listed, so the first listed spelling wins when several bundles exist.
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

// Any entry that stat reaches counts, directory or file. An error such as a missing path or a
// denied permission counts as absent.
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
    // The first name whose bundle exists ends the search even when its version cannot be read, so
    // a later name with a readable version is never consulted.
    if (entry_exists(path)) return {true, read_bundle_version(path)};
  }
  return {};
}

// A reader of the old text form of property lists (OpenStep): dictionaries `{ key = value; }`,
// arrays `( value, value )`, data `<0fbe 12>`, strings quoted ("..." or '...', with backslash
// escapes) or unquoted (letters, digits and _$/:.-), comments `//` and `/* */`. The property-list
// library of this system reads only the binary and XML forms.
class TextPlist {
 public:
  explicit TextPlist(std::string_view text) : s_(text) {}

  // The string under `key` in the top-level dictionary (the last one when repeated); nothing
  // when the text is not such a property list or the value is no string.
  std::optional<std::string> top_level_string(std::string_view key) {
    // A leading UTF-8 byte-order mark is skipped by starting the cursor after its three bytes.
    if (s_.starts_with("\xEF\xBB\xBF")) i_ = 3;
    // Only a top-level dictionary is accepted. Text that is not valid UTF-8, or that opens with
    // anything else, gives nothing.
    if (!text::is_utf8(s_) || !space() || !take('{')) return std::nullopt;
    std::optional<std::string> found;
    while (true) {
      if (!space()) return std::nullopt;
      if (take('}')) break;
      auto name = string();
      if (!name || !space() || !take('=') || !space()) return std::nullopt;
      // The value is read as a string only when it starts like one; a dictionary, array or data
      // value under the key is skipped instead.
      if (*name == key && (peek('"') || peek('\'') || unquoted_char())) {
        found = string();
        if (!found) return std::nullopt;
      } else {
        // A later non-string value under the key clears an earlier match, so the last occurrence
        // decides: "{ K = 1.2; K = (a); }" gives nothing for K.
        if (*name == key) found.reset();
        if (!skip_value(1)) return std::nullopt;
      }
      if (!space() || !take(';')) return std::nullopt;
    }
    // Anything after the closing brace other than white space or comments rejects the whole text.
    if (!space() || i_ != s_.size()) return std::nullopt;
    return found;
  }

 private:
  // The nesting limit for skip_value; it bounds the recursion so that deeply nested input fails
  // instead of using up the stack.
  static constexpr int deepest = 256;

  bool peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
  bool take(char c) {
    if (!peek(c)) return false;
    ++i_;
    return true;
  }
  bool unquoted_char() const {
    if (i_ >= s_.size()) return false;
    const char c = s_[i_];
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
           c == '/' || c == ':' || c == '.' || c == '-';
  }
  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // White space and comments; false for a comment that never ends.
  bool space() {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
        ++i_;
      } else if (s_.substr(i_).starts_with("//")) {
        const std::size_t end = s_.find('\n', i_);
        // A line comment may run to the end of the text without a newline; only a block comment
        // that is never closed is a failure.
        i_ = end == std::string_view::npos ? s_.size() : end + 1;
      } else if (s_.substr(i_).starts_with("/*")) {
        const std::size_t end = s_.find("*/", i_ + 2);
        if (end == std::string_view::npos) return false;
        i_ = end + 2;
      } else {
        break;
      }
    }
    return true;
  }

  // Encodes a code point as one to four UTF-8 bytes chosen by its range. For example, 0xE9 is
  // below 0x800, so it becomes the two bytes 0xC3 and 0xA9.
  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // "\U" and up to four hexadecimal digits (the backslash already taken).
  std::optional<std::uint32_t> unicode_escape() {
    std::uint32_t cp = 0;
    int digits = 0;
    // Stops after the fourth digit or at the first non-hex character, so "\U00e9x" reads 0xE9 and
    // leaves "x" as ordinary text.
    while (digits < 4 && i_ < s_.size() && hex(s_[i_]) >= 0) {
      cp = cp * 16 + static_cast<std::uint32_t>(hex(s_[i_++]));
      ++digits;
    }
    if (digits == 0) return std::nullopt;
    return cp;
  }

  std::optional<std::string> quoted() {
    // Called only when the cursor is on a quote. The same quote character must close the string,
    // so the other kind may appear inside without an escape.
    const char quote = s_[i_++];
    std::string out;
    while (true) {
      if (i_ >= s_.size()) return std::nullopt;
      const char c = s_[i_++];
      if (c == quote) return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (i_ >= s_.size()) return std::nullopt;
      const char e = s_[i_++];
      switch (e) {
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'v': out += '\v'; break;
        case 'U': {
          auto cp = unicode_escape();
          if (!cp) return std::nullopt;
          // Trace of "\UD83D\UDE00": 0x10000 + ((0xD83D - 0xD800) << 10) + (0xDE00 - 0xDC00) =
          // 0x10000 + 0xF400 + 0x200 = 0x1F600.
          if (*cp >= 0xD800 && *cp < 0xDC00) {
            // A high surrogate takes the low one of the escape that follows it.
            if (!s_.substr(i_).starts_with("\\U")) return std::nullopt;
            i_ += 2;
            auto low = unicode_escape();
            if (!low || *low < 0xDC00 || *low >= 0xE000) return std::nullopt;
            *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
          } else if (*cp >= 0xDC00 && *cp < 0xE000) {
            // A low surrogate that has no high one before it rejects the string.
            return std::nullopt;
          }
          append_utf8(out, *cp);
          break;
        }
        default:
          if (e >= '0' && e <= '7') {
            // Up to three octal digits of the NeXTSTEP encoding, read here for its ASCII half.
            unsigned value = static_cast<unsigned>(e - '0');
            // At most three octal digits in all; for example, "\101" gives 65, which is 'A'.
            for (int n = 1; n < 3 && i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '7'; ++n)
              value = value * 8 + static_cast<unsigned>(s_[i_++] - '0');
            // Values of 0x80 and above would fall in the non-ASCII half of that encoding, which
            // this reader does not map, so they reject the string.
            if (value >= 0x80) return std::nullopt;
            out += static_cast<char>(value);
          } else {
            out += e;  // any other escaped character stands for itself (\", \', \\, a line break)
          }
      }
    }
  }

  std::optional<std::string> string() {
    if (peek('"') || peek('\'')) return quoted();
    const std::size_t from = i_;
    while (unquoted_char()) ++i_;
    // An empty unquoted token is not a string, so a stray ';' or '=' where a value belongs fails
    // here.
    if (i_ == from) return std::nullopt;
    return std::string(s_.substr(from, i_ - from));
  }

  // Moves past one value of any kind without keeping it, checking its structure as strictly as the
  // top level is checked. Depth is 1 for a top-level value and grows by one for each nested
  // container.
  bool skip_value(int depth) {
    if (depth > deepest || i_ >= s_.size()) return false;
    if (take('{')) {
      while (true) {
        if (!space()) return false;
        if (take('}')) return true;
        if (!string() || !space() || !take('=') || !space() || !skip_value(depth + 1) || !space() || !take(';'))
          return false;
      }
    }
    if (take('(')) {
      if (!space()) return false;
      if (take(')')) return true;
      while (true) {
        if (!skip_value(depth + 1) || !space()) return false;
        if (take(')')) return true;
        if (!take(',') || !space()) return false;
        if (take(')')) return true;  // a trailing comma
      }
    }
    if (take('<')) {
      int digits = 0;
      while (true) {
        if (!space()) return false;
        // Data must hold whole bytes: an odd count of hex digits, such as "<0fb>", is rejected.
        // White space and comments between the digits are allowed.
        if (take('>')) return digits % 2 == 0;
        if (i_ >= s_.size() || hex(s_[i_]) < 0) return false;
        ++i_;
        ++digits;
      }
    }
    // Anything else must be a quoted or an unquoted string.
    return string().has_value();
  }

  // The text is viewed, not copied, so the caller's bytes must outlive the parser. i_ is the
  // single cursor that every private reader advances.
  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

// A fresh parser is made for each call, so no cursor state carries over between calls.
std::optional<std::string> text_plist_string(std::string_view text, std::string_view key) {
  return TextPlist(text).top_level_string(key);
}

std::filesystem::path system_audio_plugins_root() { return host::system_path("/Library/Audio/Plug-Ins"); }

std::filesystem::path audio_unit_dir() { return system_audio_plugins_root() / "Components"; }

std::filesystem::path vst3_dir(const TeskSettings& settings) {
  if (settings.customVst3Enabled) {
    const auto custom = text::trim_unicode(settings.customVst3Directory);
    // The trimmed text becomes the path as it stands; nothing checks that the folder exists.
    if (!custom.empty()) return std::filesystem::path(std::string(custom));
  }
  return system_audio_plugins_root() / "VST3";
}

std::vector<std::string> plugin_bundle_names(std::string_view product_id) {
  for (const auto& row : bundle_table()) {
    // The identifier must match exactly, case included. The table's views are copied into owned
    // strings.
    if (row.id == product_id) return {row.names.begin(), row.names.end()};
  }
  return {};
}

namespace {

// The version string of a binary or XML property list, as the library reads them.
std::optional<std::string> library_plist_short_version(std::string_view bytes, bool& parsed) {
  parsed = false;
  // Empty input, or input longer than the library's 32-bit length, cannot be passed to it. Such
  // input also leaves parsed false, so the text reader still gets a try.
  if (bytes.empty() || bytes.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
  if (root == nullptr) return std::nullopt;
  parsed = true;
  // Frees the tree on every return path from here on.
  std::unique_ptr<void, void (*)(plist_t)> owner(root, plist_free);
  if (plist_get_node_type(root) != PLIST_DICT) return std::nullopt;
  plist_t node = plist_dict_get_item(root, "CFBundleShortVersionString");
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  // By pointer and length: the library asserts on strings with an embedded NUL when copying them.
  std::uint64_t length = 0;
  const char* raw = plist_get_string_ptr(node, &length);
  if (raw == nullptr) return std::nullopt;
  return std::string(raw, static_cast<std::size_t>(length));
}

}  // namespace

std::optional<std::string> plist_short_version(std::string_view bytes) {
  // The binary and XML forms first; what the library cannot read may be the old text form.
  bool parsed = false;
  auto value = library_plist_short_version(bytes, parsed);
  // The text reader is tried only when the library built no tree, so a readable binary or XML list
  // that lacks the key does not fall back.
  if (!parsed) value = text_plist_string(bytes, "CFBundleShortVersionString");
  if (!value) return std::nullopt;
  const auto trimmed = text::trim_unicode(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> read_bundle_version(const std::filesystem::path& bundle) {
  // Opened in binary mode so that the bytes reach the parsers unchanged.
  std::ifstream in(bundle / "Contents" / "Info.plist", std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // bad() catches a read failure partway through the file; reaching the end of the file is
  // expected here.
  if (in.bad()) return std::nullopt;
  return plist_short_version(bytes);
}

InstallationState inspect_product(std::string_view product_id, const TeskSettings& settings) {
  InstallationState state;
  const auto names = plugin_bundle_names(product_id);
  // An unknown product returns an empty state without touching the disk.
  if (names.empty()) return state;
  const Found vst3 = find_bundle(vst3_dir(settings), names, ".vst3");
  const Found au = find_bundle(audio_unit_dir(), names, ".component");
  if (vst3.present) state.installed_formats.push_back("VST3");
  if (au.present) state.installed_formats.push_back("AU");

  // Without an Audio Unit version the VST3 one is used, which may be none. With only Audio Unit
  // installation enabled, the Audio Unit version is used. With both enabled, the Audio Unit
  // version is taken when there is no VST3 version or when version_is_older holds for Audio Unit
  // against VST3. Otherwise VST3 is preferred, with Audio Unit as the fallback.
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
