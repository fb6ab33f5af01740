/*
 * Tests detection of installed plug-ins and the building of product records. The TempHome fixture
 * supplies a temporary root, and the app functions are expected to resolve the plug-in folder
 * beneath it. Bundle folders are created there with XML or binary Info.plist files. The version
 * helpers are checked with comparison tables and with plists in XML, binary and the old text form.
 * inspect_product is checked for which bundle names and entries count and which version wins.
 * build_product is checked for the resulting state, versions and formats, and price_text for
 * display texts that do not follow the locale.
 */
#include "catalog/installed.hpp"
#include "catalog/product.hpp"

#include "temp_home.hpp"

#include <plist/plist.h>

#include <clocale>
#include <cstdlib>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The value element is spliced in raw, so the caller chooses its type (string or integer) and any
// surrounding whitespace.
std::string xml_plist(const std::string& version_value) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>CFBundleIdentifier</key><string>com.kelvo.x</string>"
         "<key>CFBundleShortVersionString</key>" +
         version_value + "</dict></plist>\n";
}

// Builds a binary plist through libplist that holds only the version key. The buffer from
// plist_to_bin is copied, then released with free, and the dict is freed.
std::string binary_plist(const std::string& version) {
  plist_t dict = plist_new_dict();
  plist_dict_set_item(dict, "CFBundleShortVersionString", plist_new_string(version.c_str()));
  char* bytes = nullptr;
  uint32_t length = 0;
  plist_to_bin(dict, &bytes, &length);
  std::string out(bytes, length);
  std::free(bytes);
  plist_free(dict);
  return out;
}

// A fixture over TempHome, from which root_, dir_ and write_file come. VST3 bundles get XML plists
// and Audio Unit components get binary ones, so both plist forms are exercised through
// inspect_product.
class Installed : public testing_support::TempHome {
 protected:
  fs::path plugins() { return root_ / "Library/Audio/Plug-Ins"; }
  // Passing nullopt leaves an empty Contents folder, giving a bundle with no readable version.
  void bundle(const fs::path& path, const std::optional<std::string>& plist) {
    fs::create_directories(path / "Contents");
    if (plist) write_file(path / "Contents/Info.plist", *plist);
  }
  void vst3(const std::string& name, const std::string& version) {
    bundle(plugins() / "VST3" / (name + ".vst3"), xml_plist("<string>" + version + "</string>"));
  }
  void au(const std::string& name, const std::string& version) {
    bundle(plugins() / "Components" / (name + ".component"), binary_plist(version));
  }
  // Only the two format switches are set; every other setting keeps its default.
  static app::TeskSettings formats(bool vst3, bool au) {
    app::TeskSettings s;
    s.installVst3 = vst3;
    s.installAudioUnit = au;
    return s;
  }
};

// Versions compare numerically by dot-separated parts. 1.9 is older than 1.10. Missing trailing
// parts equal zero, so neither 1.0 nor 1.0.0 is older than the other. Text after the digits is
// dropped, so 2.0b3 is not older than 2.0. Leading zeros are ignored, and a leading non-digit
// makes v2 older than 1. A part beyond the 64-bit range does not count as large, yet the largest
// 64-bit value still compares above the one below it.
TEST(Versions, ComparisonTable) {
  struct Case {
    const char *candidate, *reference;
    bool older;
  };
  const std::vector<Case> cases = {
      {"1.9", "1.10", true},  {"1.10", "1.9", false}, {"1.0", "1.0.0", false}, {"1.0.0", "1.0", false},
      {"2.0b3", "2.0", false}, {"1.2", "1.2.1", true}, {"", "0.0.1", true},     {"v2", "1", true},
      {"1.99999999999999999999", "1.1", true},         {"007", "7", false},     {"1..2", "1.0.3", true},
      {"1.18446744073709551615", "1.18446744073709551614", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(app::version_is_older(c.candidate, c.reference), c.older) << c.candidate << " vs " << c.reference;
  // An empty part between two dots becomes 0.
  EXPECT_EQ(app::numeric_version("1..2"), (std::vector<std::uint64_t>{1, 0, 2}));
  // Each part keeps only its leading digits: "3x" gives 3 and "07" gives 7.
  EXPECT_EQ(app::numeric_version("3x.07"), (std::vector<std::uint64_t>{3, 7}));
}

// The short version is trimmed of whitespace, including a newline, in both plist forms. Blank
// strings, non-string values, a root that is not a dict, broken binary data and empty input all
// give nullopt.
TEST(Versions, PropertyListReading) {
  EXPECT_EQ(app::plist_short_version(xml_plist("<string>1.4.2\n</string>")), "1.4.2");
  EXPECT_EQ(app::plist_short_version(binary_plist(" 2.0 ")), "2.0");
  EXPECT_EQ(app::plist_short_version(xml_plist("<string>   </string>")), std::nullopt);
  EXPECT_EQ(app::plist_short_version(xml_plist("<integer>3</integer>")), std::nullopt);
  EXPECT_EQ(app::plist_short_version("<plist><array><string>1</string></array></plist>"), std::nullopt);
  EXPECT_EQ(app::plist_short_version("bplist00garbage"), std::nullopt);
  EXPECT_EQ(app::plist_short_version(""), std::nullopt);
  // A binary list whose strings hold NUL bytes is read without a crash.
  const std::string with_nul("\x62\x70\x6c\x69\x73\x74\x30\x30\xd2\x01\x02\x03\x04\x5f\x10\x12\x43\x46\x42\x75\x6e\x64\x6c\x65\x49\x64\x65\x6e\x74\x69\x66\x69\x65\x72\x5f\x10\x1a\x43\x46\x42\x75\x6e\x64\x6c\x65\x53\x68\x6f\x72\x74\x56\x65\x72\x73\x69\x6f\x6e\x53\x74\x72\x69\x6e\x67\x5f\x10\x10\x63\x6f\x6d\x0c\x20\x00\x00\x76\x6f\x2e\x70\x65\x6c\x6c\x69\x6e\x55\x31\x2e\x35\x2e\x30\x08\x0d\x22\x1e\x42\x75\x6e\x64\x6c\x3f\x52\x00\x00\x00\x00\x00\x01\x01\x00\x00\x00\x00\x00\x00\x00\x05\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x58", 130);
  // Only the presence of some version is checked here, not its text.
  EXPECT_TRUE(app::plist_short_version(with_nul).has_value());
}

// The old text form is read as braces holding key = value; pairs. Comments, a leading byte-order
// mark, unquoted words, both quote kinds, hex data, arrays and nested dicts are accepted along the
// way, and a repeated key keeps its last value. The escapes \U0031 and octal \062 yield digits,
// giving 1.22. Any syntax error refuses the whole text: a missing semicolon, trailing text, an
// unended string or comment, an odd hex digit count, or array items without commas. A version that
// is not a string also gives nullopt.
TEST(Versions, PropertyListsInTheOldTextForm) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"({ CFBundleShortVersionString = "1.2.3"; })", "1.2.3"},
      {"{CFBundleShortVersionString=1.4.2;}", "1.4.2"},
      {"\xEF\xBB\xBF// an Info.plist\n{\n  /* the bundle */ CFBundleName = Pellin;\n"
       "  CFBundleDocumentTypes = ( { CFBundleTypeName = \"Preset\"; LSItemContentTypes = (a.b, 'c d',); } );\n"
       "  Icon = <0fbe 12 3a>; Empty = {}; None = ();\n"
       "  \"CFBundleShortVersionString\" = ' 2.0\\n';\n}\n",
       "2.0"},
      {R"({ A = "a \"quoted\" \\ (text);"; CFBundleShortVersionString = "\U0031.\0622"; })", "1.22"},
      {R"({ CFBundleShortVersionString = "0.9"; CFBundleShortVersionString = "1.0"; })", "1.0"},
      {R"({ CFBundleShortVersionString = ( "1.0" ); })", std::nullopt},
      {R"({ CFBundleShortVersionString = <31>; })", std::nullopt},
      {R"({ CFBundleShortVersionString = "   "; })", std::nullopt},
      {R"({ CFBundleName = Pellin; })", std::nullopt},
      {R"(( "1.0" ))", std::nullopt},
      {R"({ CFBundleShortVersionString = "1.0" })", std::nullopt},
      {R"({ CFBundleShortVersionString = "1.0"; } trailing)", std::nullopt},
      {R"({ CFBundleShortVersionString = "1.0; })", std::nullopt},
      {R"({ X = <123>; CFBundleShortVersionString = "1.0"; })", std::nullopt},
      {R"({ X = ( a b ); CFBundleShortVersionString = "1.0"; })", std::nullopt},
      {R"({ /* unended CFBundleShortVersionString = "1.0"; })", std::nullopt},
      // Nesting deeper than the reader follows is refused rather than read at any depth.
      {"{ X = " + std::string(1000, '(') + std::string(1000, ')') + R"(; CFBundleShortVersionString = "1.0"; })",
       std::nullopt},
  };
  for (const auto& [text, version] : cases) EXPECT_EQ(app::plist_short_version(text), version) << text;
}

// The plug-in root lies under the fixture's root. Bundle names exist only for known ids, the id
// match is case-sensitive, and the mixed-case name is tried before the upper-case one.
TEST_F(Installed, PluginRootGoesThroughTheHostRoot) {
  EXPECT_EQ(app::system_audio_plugins_root(), plugins());
  EXPECT_TRUE(app::plugin_bundle_names("kelvo.unknown").empty());
  EXPECT_EQ(app::plugin_bundle_names("kelvo.pellin"), (std::vector<std::string>{"Pellin", "PELLIN"}));
  EXPECT_TRUE(app::plugin_bundle_names("Kelvo.pellin").empty());
}

// An id with no bundle names yields the default state, even though a bundle with a matching name
// exists.
TEST_F(Installed, UnknownProductsAreNeverInstalled) {
  vst3("Pellin", "1.0");
  EXPECT_EQ(app::inspect_product("kelvo.other", formats(true, true)), app::InstallationState{});
}

// With only the upper-case bundle present, that bundle counts. Once the mixed-case bundle appears
// it is used instead, even without a plist, so the version becomes nullopt instead of falling
// back.
TEST_F(Installed, BundleNamesAreTriedInOrderAndTheFirstExistingOneCounts) {
  vst3("PELLIN", "1.3.0");
  auto state = app::inspect_product("kelvo.pellin", formats(true, true));
  EXPECT_EQ(state.installed_formats, std::vector<std::string>{"VST3"});
  EXPECT_EQ(state.installed_version, "1.3.0");
  bundle(plugins() / "VST3" / "Pellin.vst3", std::nullopt);  // first name, no readable version
  state = app::inspect_product("kelvo.pellin", formats(true, true));
  EXPECT_EQ(state.installed_formats, std::vector<std::string>{"VST3"});
  EXPECT_EQ(state.installed_version, std::nullopt);
}

// A plain file under a bundle name counts as installed, and so does a symlink to an existing
// entry, but a symlink to nothing does not. Formats are listed VST3 before AU.
TEST_F(Installed, FilesAndLinksCountButDanglingLinksDoNot) {
  write_file(plugins() / "Components" / "ZAVEL.component", "not a folder");
  fs::create_directories(plugins() / "VST3");
  fs::create_symlink(dir_ / "missing", plugins() / "VST3" / "ZAVEL.vst3");
  EXPECT_EQ(app::inspect_product("kelvo.zavel", formats(true, true)).installed_formats,
            std::vector<std::string>{"AU"});
  fs::remove(plugins() / "VST3" / "ZAVEL.vst3");
  fs::create_symlink(plugins() / "Components" / "ZAVEL.component", plugins() / "VST3" / "ZAVEL.vst3");
  EXPECT_EQ(app::inspect_product("kelvo.zavel", formats(true, true)).installed_formats,
            (std::vector<std::string>{"VST3", "AU"}));
}

// When the custom VST3 folder is enabled, its path is trimmed of surrounding spaces. A blank path
// falls back to the standard VST3 folder, which holds no bundle here.
TEST_F(Installed, CustomVst3Folder) {
  const fs::path custom = dir_ / "custom";
  bundle(custom / "Quilem.vst3", xml_plist("<string>0.1.0</string>"));
  app::TeskSettings s;
  s.customVst3Enabled = true;
  s.customVst3Directory = "  " + custom.string() + " ";
  EXPECT_EQ(app::vst3_dir(s), custom);
  EXPECT_EQ(app::inspect_product("kelvo.quilem", s).installed_formats, std::vector<std::string>{"VST3"});
  s.customVst3Directory = "   ";
  EXPECT_EQ(app::vst3_dir(s), plugins() / "VST3");
  EXPECT_TRUE(app::inspect_product("kelvo.quilem", s).installed_formats.empty());
}

// With both formats wanted, the lower readable version is reported: 1.1.9 over 1.2.0. With one
// format wanted, that format's version is used. With none wanted, VST3's version is used. An
// unreadable VST3 plist lets the AU version stand, even when only VST3 is wanted.
TEST_F(Installed, WhichVersionWins) {
  vst3("Ondrail", "1.2.0");
  au("Ondrail", "1.1.9");
  EXPECT_EQ(app::inspect_product("kelvo.ondrail", formats(true, true)).installed_version, "1.1.9");
  EXPECT_EQ(app::inspect_product("kelvo.ondrail", formats(true, false)).installed_version, "1.2.0");
  EXPECT_EQ(app::inspect_product("kelvo.ondrail", formats(false, true)).installed_version, "1.1.9");
  EXPECT_EQ(app::inspect_product("kelvo.ondrail", formats(false, false)).installed_version, "1.2.0");
  // Overwriting the plist with text that is no plist makes the VST3 version unreadable.
  write_file(plugins() / "VST3/Ondrail.vst3/Contents/Info.plist", "broken");
  EXPECT_EQ(app::inspect_product("kelvo.ondrail", formats(true, false)).installed_version, "1.1.9");
  EXPECT_EQ(app::inspect_product("kelvo.ondrail", formats(true, true)).installed_version, "1.1.9");
  // Equal versions: the VST3 one stands.
  vst3("BORVANE", "2.0");
  au("BORVANE", "2.0.0");
  EXPECT_EQ(app::inspect_product("kelvo.borvane", formats(true, true)).installed_version, "2.0");
}

// Copies the first built-in product under another id and changes only its macOS release version,
// so tests can vary what is offered for macOS.
catalog::CatalogProduct entry(const std::string& id, const std::string& release_version) {
  auto builtin = catalog::parse(catalog::DEFAULT_CATALOG).value();
  catalog::CatalogProduct p = builtin.products.front();
  p.id = id;
  p.platforms.at("macos-universal").version = release_version;
  return p;
}

TEST_F(Installed, ProductStates) {
  struct Case {
    std::string what;
    bool vst3_setting, au_setting;
    std::optional<std::string> vst3_bundle, au_bundle;  // version text; "" for a bundle without one
    std::string state, version;
    std::optional<std::string> available;
    std::vector<std::string> required;
  };
  const std::vector<Case> cases = {
      {"nothing", true, true, {}, {}, "available", "1.10", {}, {"VST3", "AU"}},
      {"one of two", true, true, "1.10", {}, "partial", "1.10", {}, {"VST3", "AU"}},
      {"partial and old", true, true, "1.2", {}, "partial", "1.2", "1.10", {"VST3", "AU"}},
      {"only VST3 wanted", true, false, "1.10.0", {}, "installed", "1.10.0", {}, {"VST3"}},
      {"update", true, false, "1.2", {}, "update", "1.2", "1.10", {"VST3"}},
      {"no format wanted", false, false, {}, "1.10", "partial", "1.10", {}, {"VST3"}},
      {"no readable version", true, true, "", "", "installed", "1.10", {}, {"VST3", "AU"}},
  };
  for (const auto& c : cases) {
    // Each case starts with no bundles at all, so bundles from earlier cases cannot affect the
    // outcome.
    fs::remove_all(plugins());
    if (c.vst3_bundle) {
      if (c.vst3_bundle->empty()) bundle(plugins() / "VST3/Pellin.vst3", std::nullopt);
      else vst3("Pellin", *c.vst3_bundle);
    }
    if (c.au_bundle) {
      if (c.au_bundle->empty()) bundle(plugins() / "Components/Pellin.component", std::nullopt);
      else au("Pellin", *c.au_bundle);
    }
    const app::Product p = app::build_product(entry("kelvo.pellin", "1.10"), formats(c.vst3_setting, c.au_setting));
    EXPECT_EQ(p.state, c.state) << c.what;
    EXPECT_EQ(p.version, c.version) << c.what;
    EXPECT_EQ(p.availableVersion, c.available) << c.what;
    EXPECT_EQ(p.requiredFormats, c.required) << c.what;
    // The offered formats list stays the same whatever the settings or installed bundles.
    EXPECT_EQ(p.formats, (std::vector<std::string>{"VST3", "AU"}));
  }
}

TEST_F(Installed, LatestVersionWithoutAMacRelease) {
  auto e = entry("kelvo.pellin", "9.9");
  e.platforms.erase("macos-universal");
  e.version = "1.5.0";
  vst3("Pellin", "1.4");
  const app::Product p = app::build_product(e, formats(true, false));
  EXPECT_EQ(p.state, "update");
  EXPECT_EQ(p.availableVersion, "1.5.0");
}

// EUR, USD and GBP get a leading symbol. Any other code, compared case-sensitively, follows the
// amount after a space, even when empty. A zero or negative amount gives no text. Whole amounts
// show no decimals, and others show two with exact halves rounded to the even digit: 0.125 gives
// 0.12 and 0.375 gives 0.38. No thousands separator is added.
TEST(Prices, DisplayTexts) {
  struct Case {
    double amount;
    std::string currency;
    std::optional<std::string> text;
  };
  const std::vector<Case> cases = {
      {29, "EUR", "\u20ac29"},  {29.9, "USD", "$29.90"}, {12.5, "GBP", "\u00a312.50"}, {29, "CHF", "29 CHF"},
      {29, "eur", "29 eur"},    {0, "EUR", {}},          {-3, "USD", {}},              {29, "", "29 "},
      {0.125, "EUR", "\u20ac0.12"}, {0.375, "EUR", "\u20ac0.38"}, {1234567.5, "EUR", "\u20ac1234567.50"},
  };
  for (const auto& c : cases) EXPECT_EQ(app::price_text({c.amount, c.currency}), c.text) << c.amount << c.currency;
}

// The web-view framework sets the process locale from the environment; a price keeps its "." there.
TEST(Prices, DoNotFollowTheProcessLocale) {
  // Tries a few common locale names until one has a comma as its decimal point. If none is
  // installed, the test is skipped.
  const char* comma_locale = nullptr;
  for (const char* name : {"de_DE.UTF-8", "fr_FR.UTF-8", "es_ES.UTF-8", "pt_BR.UTF-8", "de_DE.utf8", "fr_FR.utf8"}) {
    if (std::setlocale(LC_ALL, name) != nullptr && std::string_view(std::localeconv()->decimal_point) == ",") {
      comma_locale = name;
      break;
    }
  }
  if (comma_locale == nullptr) {
    // Restoring the C locale before skipping keeps later tests free of the locale change.
    std::setlocale(LC_ALL, "C");
    GTEST_SKIP() << "no locale with a decimal comma is installed";
  }
  // The prices are computed while the comma locale is active. The locale is reset before any
  // expectation, so a failure cannot leave it set.
  const auto twenty_nine_ninety = app::price_text({29.9, "USD"});
  const auto half = app::price_text({1234567.5, "CHF"});
  std::setlocale(LC_ALL, "C");
  EXPECT_EQ(twenty_nine_ninety, "$29.90") << comma_locale;
  EXPECT_EQ(half, "1234567.50 CHF") << comma_locale;
}

// The record is written as one compact JSON line in a fixed key order. The free beta has null for
// availableVersion and price, an empty installedFormats list, and both formats required under
// default settings. An id the presentation tables do not know falls back to the first product's
// style and artwork, and its price comes from the copied entry.
TEST_F(Installed, RecordJsonAndPresentation) {
  auto builtin = catalog::parse(catalog::DEFAULT_CATALOG).value();
  const app::Product borvane = app::build_product(builtin.products[2], app::TeskSettings{});
  EXPECT_EQ(app::write_product(borvane).value(),
            R"({"id":"kelvo.borvane","name":"BORVANE","category":"effect","functionalType":"Climate Reverb",)"
            R"("description":")" + builtin.products[2].shortDescription +
                R"(","version":"0.3.2","availableVersion":null,"formats":["VST3","AU"],)"
                R"("requiredFormats":["VST3","AU"],"installedFormats":[],"artwork":"/assets/borvane-art.png",)"
                R"("accent":"#e9875f","nameStyle":"climate","state":"available","owned":true,"releaseChannel":"beta",)"
                R"("price":null,"productPageUrl":"https://kelvoaudio.com/products/borvane",)"
                R"("purchaseUrl":"https://kelvoaudio.com/products/borvane/buy",)"
                R"("releaseNotesUrl":"https://kelvoaudio.com/products/borvane/release-notes"})");
  const app::Product other = app::build_product(entry("kelvo.new-thing", "1.0"), app::TeskSettings{});
  EXPECT_EQ(other.nameStyle, "pellin");
  EXPECT_EQ(other.artwork, "/assets/pellin-art.png");
  EXPECT_EQ(other.price, "\u20ac29");
}

}  // namespace
