/*
 * Tests reading, migrating and saving the Tesk settings, and importing the older XML settings
 * file. Loading reads the schema 3 JSON file and migrates schema 2. A file that is unreadable or
 * foreign falls back to the legacy import, and the replaced file is kept beside it with the
 * `.unreadable` suffix. A file of a newer schema is never replaced by the import, and loading
 * alone writes nothing unless an import or migration succeeds. Saving validates the record, writes
 * it atomically, and then hands the update flags to a hook set with `wire_process_hooks`. The
 * restart gate can refuse a save.
 */
#include "catalog/settings.hpp"
#include "installer/process_hooks.hpp"

#include "catalog/paths.hpp"
#include "installer/update_activity.hpp"
#include "temp_home.hpp"

#include <algorithm>
#include <chrono>
#include <thread>
#include <tuple>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The exact compact text `write_settings` gives for the defaults, keys in this order; tests
// compare files against it byte for byte.
const std::string kDefaultsJson =
    R"({"schema":3,"language":"en","installVst3":true,"installAudioUnit":true,"customVst3Enabled":false,)"
    R"("customVst3Directory":"","contentDirectory":"/Users/Shared/Kelvo Audio","checkTeskUpdatesAutomatically":true,)"
    R"("downloadTeskUpdatesAutomatically":true,"installTeskUpdatesAutomatically":true})";

class Settings : public testing_support::TempHome {
 protected:
  fs::path settings_file() { return paths::settings_file().value(); }
  // Where a settings file that could not be read is kept when a load or save replaces it.
  fs::path unreadable_file() { return settings_file().parent_path() / "settings.v2.json.unreadable"; }
  // The legacy XML file sits in a different folder from the JSON settings, so importing it never
  // touches the new folder's contents.
  fs::path legacy_file() {
    return home_ / "Library/Application Support/Kelvo Audio/Kelvo Tesk/Kelvo Tesk.settings";
  }
  void write_legacy(const std::string& values) {
    write_file(legacy_file(), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<SETTINGS>" + values + "</SETTINGS>\n");
  }
  // Clears any updater hook a test registered before the temporary home goes away, so no hook
  // outlives its test.
  void TearDown() override {
    app::wire_process_hooks({});
    TempHome::TearDown();
  }
};

TEST_F(Settings, DefaultsWithoutAnyFileAndNothingIsWritten) {
  EXPECT_EQ(app::get_settings(), app::TeskSettings::defaults());
  EXPECT_EQ(app::write_settings(app::get_settings()).value(), kDefaultsJson);
  // Asking for the settings alone must create no folder at all.
  EXPECT_FALSE(fs::exists(home_ / "Library"));
  ASSERT_TRUE(app::save_settings(app::TeskSettings::defaults()));
  EXPECT_EQ(read_file(settings_file()), kDefaultsJson);
}

TEST_F(Settings, SchemaTwoIsMigratedAndRewritten) {
  write_file(settings_file(), R"({ "schema": 2, "language": "de", "installVst3": false })");
  app::TeskSettings expected;
  expected.language = "de";
  expected.installVst3 = false;
  EXPECT_EQ(app::load_settings(), expected);
  // The migrated record is written back in the current format, so the next load reads schema 3.
  EXPECT_EQ(read_file(settings_file()), app::write_settings(expected).value());
}

TEST_F(Settings, SchemaTwoThatFailsValidationIsAnsweredButNotRewritten) {
  const std::string stored = R"({"schema":2,"language":"nl"})";
  write_file(settings_file(), stored);
  auto loaded = app::load_settings();
  // The answer is upgraded to schema 3 in memory, but a record that fails validation is left on
  // disk exactly as stored.
  EXPECT_EQ(loaded.schema, 3);
  EXPECT_EQ(loaded.language, "nl");
  EXPECT_EQ(read_file(settings_file()), stored);
}

TEST_F(Settings, EmptyObjectAndExtraKeys) {
  write_file(settings_file(), "{}");
  EXPECT_EQ(app::load_settings(), app::TeskSettings::defaults());
  write_file(settings_file(), R"({"language":"pt","future":{"x":[1]}})");
  auto loaded = app::load_settings();
  EXPECT_EQ(loaded.language, "pt");
  ASSERT_TRUE(app::save_settings(loaded));
  // Unknown keys are ignored on load and dropped by the next save.
  EXPECT_EQ(read_file(settings_file()).find("future"), std::string::npos);
}

TEST_F(Settings, UnreadableOrForeignRecordsFallBackToTheLegacyImport) {
  write_legacy(R"(<VALUE name="language" val="fr_CA"/>)");
  // Wrong types, schema 1, null, trailing text and non-JSON all count as unreadable. Each one is
  // replaced by the import of "fr_CA", which becomes "fr". The kept copy is overwritten on each
  // round.
  for (const std::string stored :
       {R"({"installVst3":"yes"})", R"({"schema":1})", R"({"language":null})", R"({} x)", "not json"}) {
    write_file(settings_file(), stored);
    EXPECT_EQ(app::load_settings().language, "fr") << stored;
    EXPECT_EQ(app::read_settings(read_file(settings_file())).value().language, "fr") << stored;
    // The file the import replaced is kept beside it.
    EXPECT_EQ(read_file(unreadable_file()), stored);
  }
}

TEST_F(Settings, TheLegacyImportNeverReplacesTheFileOfANewerSchema) {
  write_legacy(R"(<VALUE name="language" val="fr_CA"/>)");
  // Schemas 4, 256 and 5 belong to a newer writer. The import answers "fr" but leaves that file in
  // place and keeps no copy.
  for (const std::string stored : {R"({"schema":4,"language":"de"})", R"({"schema":256})",
                                   R"({"schema":5,"installVst3":"sometimes","newKey":[1]})"}) {
    write_file(settings_file(), stored);
    EXPECT_EQ(app::load_settings().language, "fr") << stored;
    EXPECT_EQ(read_file(settings_file()), stored);
    EXPECT_FALSE(fs::exists(unreadable_file())) << stored;
  }
}

TEST_F(Settings, AFileThatCannotBeReadIsKeptOnceBeforeTheNextSaveReplacesIt) {
  for (const std::string& stored : {std::string(R"({"schema":3,"language":"de","installVst3":fal)"),
                                   std::string(R"({"schema":3,"language":"de","installVst3":"no"})"),
                                   std::string(R"({"schema":4,"language":"de"})")}) {
    fs::remove(unreadable_file());
    write_file(settings_file(), stored);
    // With no legacy file these give the defaults, and loading twice shows the first load wrote
    // nothing.
    EXPECT_EQ(app::load_settings(), app::TeskSettings::defaults()) << stored;
    EXPECT_EQ(app::load_settings(), app::TeskSettings::defaults()) << stored;
    EXPECT_EQ(read_file(settings_file()), stored);  // loading alone changes nothing
    auto chosen = app::TeskSettings::defaults();
    chosen.language = "es";
    ASSERT_TRUE(app::save_settings(chosen));
    EXPECT_EQ(read_file(unreadable_file()), stored);
    chosen.language = "pt";
    ASSERT_TRUE(app::save_settings(chosen));
    // The first save kept the stored file. The second save replaced a readable file, so the kept
    // copy is not overwritten.
    EXPECT_EQ(read_file(unreadable_file()), stored);  // the readable file of the first save is not kept
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(settings_file().parent_path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"settings.v2.json", "settings.v2.json.unreadable"})) << stored;
  }
}

TEST_F(Settings, LegacyImportTable) {
  // The value nested in GROUP still counts. " true" with a leading space is false, so it overrides
  // the earlier "true". Entries missing a name or a val add nothing. The blank contentDirectory
  // leaves the default. " de_AT " is trimmed and cut to "de".
  write_legacy(R"(
    <GROUP><VALUE name="installVst3" val="TRUE"/></GROUP>
    <VALUE name="installAudioUnit" val="0"/>
    <VALUE name="customVst3Enabled" val="True"/>
    <VALUE name="customVst3Directory" val="  /Volumes/Plug Ins &amp; More  "/>
    <VALUE name="contentDirectory" val="   "/>
    <VALUE name="autoCheckUpdates" val="1"/>
    <VALUE name="autoDownloadUpdates" val="true"/>
    <VALUE name="autoDownloadUpdates" val=" true"/>
    <VALUE name="language"/>
    <VALUE val="de"/>
    <value name="language" val="de"/>
    <VALUE name="language" val=" de_AT "/>)");
  app::TeskSettings expected;
  expected.installAudioUnit = false;
  expected.customVst3Enabled = true;
  expected.customVst3Directory = "/Volumes/Plug Ins & More";
  expected.downloadTeskUpdatesAutomatically = false;  // the later " true" replaced "true"
  expected.language = "de";
  EXPECT_EQ(app::load_settings(), expected);
  // Saved, so the next load reads the settings file.
  EXPECT_EQ(read_file(settings_file()), app::write_settings(expected).value());
}

TEST_F(Settings, LegacyPairsBeforeAnXmlErrorAreKept) {
  write_file(legacy_file(), R"(<S><VALUE name="language" val="es"/><VALUE name="installVst3" val="0"/><broken </S>)");
  auto loaded = app::load_settings();
  // The pairs read before the broken tag are still applied, even though the XML is invalid after
  // them.
  EXPECT_EQ(loaded.language, "es");
  EXPECT_FALSE(loaded.installVst3);
}

TEST(LegacyValues, AttributesTheReaderRejectsAreSkippedAndReadingGoesOn) {
  const std::string after = R"(<VALUE name="c" val="2"/></S>)";
  // The first name of a duplicated attribute is kept. An element whose attributes hold an
  // undeclared entity, a '<' or a character reference to 0 is skipped, but reading goes on to "c".
  // An entity declared in the DTD resolves (here to U+00A0). A broken tag, or an undeclared entity
  // in text, stops the reading.
  const std::vector<std::pair<std::string, app::LegacyValues>> cases = {
      {R"(<S><VALUE name="a" val="1" name="b"/>)" + after, {{"a", "1"}, {"c", "2"}}},
      {R"(<S><VALUE name="a" val="Plug&nbsp;Ins"/>)" + after, {{"c", "2"}}},
      {R"(<S><VALUE name="&foo;" val="1"/>)" + after, {{"c", "2"}}},
      {R"(<S><VALUE name="a" val="x<y"/>)" + after, {{"c", "2"}}},
      {R"(<S><VALUE name="a" val="&#0;"/>)" + after, {{"c", "2"}}},
      {R"(<S><VALUE name="a" odd='&x;' val="1" val="2"/>)" + after, {{"a", "1"}, {"c", "2"}}},
      {R"(<!DOCTYPE S [<!ENTITY nbsp "&#160;">]><S><VALUE name="a" val="x&nbsp;y"/>)" + after,
       {{"a", "x\u00a0y"}, {"c", "2"}}},
      // Errors outside attributes still end the reading.
      {R"(<S><VALUE name="a" val="1"/><broken </S>)" + after, {{"a", "1"}}},
      {R"(<S><VALUE name="a" val="1"/>x &nbsp; y)" + after, {{"a", "1"}}},
  };
  for (const auto& [xml, expected] : cases) EXPECT_EQ(app::read_legacy_values(xml), expected) << xml;
}

TEST_F(Settings, LegacyWithBothFormatsOffIsAnsweredButNeverWritten) {
  write_legacy(R"(<VALUE name="installVst3" val="no"/><VALUE name="installAudioUnit" val="off"/>)");
  // Saving rejects both formats off, so the import is answered again on every load and never
  // written.
  for (int i = 0; i < 2; ++i) {
    auto loaded = app::load_settings();
    EXPECT_FALSE(loaded.installVst3);
    EXPECT_FALSE(loaded.installAudioUnit);
    EXPECT_FALSE(fs::exists(settings_file()));
  }
}

TEST_F(Settings, LegacyFileThatIsNotUtf8GivesDefaultsAndWritesNothing) {
  write_file(legacy_file(), "<S><VALUE name=\"language\" val=\"fr\xff\"/></S>");
  EXPECT_EQ(app::load_settings(), app::TeskSettings::defaults());
  EXPECT_FALSE(fs::exists(settings_file()));
}

TEST(LegacyValues, BooleansAndLanguages) {
  // Only "true" in any letter case, or exactly "1", reads as true. Spaces or "01" read as false.
  const std::vector<std::pair<std::string, bool>> booleans = {
      {"TRUE", true}, {"True", true}, {"1", true}, {"tRuE", true}, {"yes", false},
      {"on", false},  {"0", false},   {" true", false}, {"", false}, {"true ", false}, {"01", false}};
  for (const auto& [value, expected] : booleans) {
    // The fallback is the opposite of the expected result, so a key that goes unread cannot pass
    // by accident.
    EXPECT_EQ(app::bool_value({{"k", value}}, "k", !expected), expected) << value;
  }
  EXPECT_TRUE(app::bool_value({}, "k", true));
  EXPECT_FALSE(app::bool_value({}, "k", false));

  // The value is trimmed and lower-cased, then cut at '_' or '-'. A prefix outside the accepted
  // languages, such as "zh", "english" or an empty one from "-de", gives "en".
  const std::vector<std::pair<std::string, std::string>> languages = {
      {"de_AT", "de"}, {"zh", "en"}, {"pt_BR", "pt"}, {"English", "en"}, {" FR-ca ", "fr"},
      {"es", "es"},    {"", "en"},   {"-de", "en"},   {"dE", "de"}};
  for (const auto& [value, expected] : languages) {
    EXPECT_EQ(app::settings_from_legacy({{"language", value}}).language, expected) << value;
  }
  EXPECT_EQ(app::settings_from_legacy({}).language, "en");
}

TEST_F(Settings, SaveRules) {
  struct Case {
    std::string argument;
    std::string error;  // empty: saved
  };
  // `read_settings` accepts all of these; only the save validates them, and a refused save writes
  // no file. An uppercase language, schema 2, both formats off, or an enabled custom path that is
  // not absolute after trimming are each refused. A disabled custom path and an empty content
  // folder are not checked.
  const std::vector<Case> cases = {
      {R"({"language":"fr"})", ""},
      {R"({"language":"FR"})", "The Tesk settings are invalid."},
      {R"({"schema":2})", "The Tesk settings are invalid."},
      {R"({"installVst3":false,"installAudioUnit":false})", "The Tesk settings are invalid."},
      {R"({"customVst3Enabled":true,"customVst3Directory":"   "})",
       "Choose a custom VST3 directory or disable the custom path."},
      // A relative folder would be taken from the folder the application happened to start in.
      {R"({"customVst3Enabled":true,"customVst3Directory":"RelPlugins"})",
       "Choose a custom VST3 directory or disable the custom path."},
      {R"({"customVst3Enabled":true,"customVst3Directory":" -rf"})",
       "Choose a custom VST3 directory or disable the custom path."},
      {R"({"customVst3Enabled":true,"customVst3Directory":"  /x  ","contentDirectory":""})", ""},
      {R"({"customVst3Enabled":false,"customVst3Directory":"   "})", ""},
  };
  for (const auto& c : cases) {
    fs::remove(settings_file());
    auto settings = app::read_settings(c.argument);
    ASSERT_TRUE(settings) << c.argument;
    auto saved = app::save_settings(*settings);
    if (c.error.empty()) {
      ASSERT_TRUE(saved) << c.argument << ": " << saved.error();
      EXPECT_EQ(read_file(settings_file()), app::write_settings(*settings).value());
    } else {
      ASSERT_FALSE(saved) << c.argument;
      EXPECT_EQ(saved.error(), c.error);
      EXPECT_FALSE(fs::exists(settings_file()));
    }
  }
  auto fr = app::load_settings();
  // The accepted directory is stored untrimmed, exactly as received.
  EXPECT_EQ(fr.customVst3Directory, "   ");  // the last case, stored exactly as received
  // Keys missing from the argument take their default values.
  EXPECT_EQ(app::read_settings(R"({"language":"fr"})").value().installAudioUnit, true);
}

TEST_F(Settings, SaveFailureOfTheFileIsReported) {
  // A file where `Library` should be stops the folder creation, and the write's error reaches the
  // caller unchanged.
  write_file(home_ / "Library", "a file where a folder should be");
  auto saved = app::save_settings(app::TeskSettings::defaults());
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("Could not create ")) << saved.error();
}

TEST_F(Settings, SaveHandsTheUpdateSettingsToTheRegisteredUpdater) {
  std::vector<std::tuple<bool, bool, bool>> calls;
  int status = 0;
  app::wire_process_hooks({.emit = {}, .reinitialise_updater = [&](bool check, bool download, bool install) {
                              calls.emplace_back(check, download, install);
                              return status;
                            }});
  auto s = app::read_settings(R"({"checkTeskUpdatesAutomatically":false,"installTeskUpdatesAutomatically":false})");
  ASSERT_TRUE(app::save_settings(*s));
  ASSERT_EQ(calls.size(), 1u);
  // The hook receives check, download and install, in that order. The download flag is true
  // because it kept its default value.
  EXPECT_EQ(calls[0], std::make_tuple(false, true, false));

  status = 1;
  s->language = "es";
  auto saved = app::save_settings(*s);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "The Kelvo Tesk update service is not available in this build.");
  // A non-zero status from the hook fails the save, but only after the file has been written.
  EXPECT_EQ(app::load_settings().language, "es");  // the settings stay saved

  // An invalid record never reaches the updater.
  s->language = "xx";
  EXPECT_FALSE(app::save_settings(*s));
  // The invalid language stops the save before the hook, so the call count stays at two.
  EXPECT_EQ(calls.size(), 2u);
}

TEST_F(Settings, SaveIsRefusedWhileARestartIsClaimed) {
  // Each test runs in its own process, so claiming the process-wide gate affects only this one.
  updater::ACTIVITY->set_frontend_busy(false);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls with the real clock for up to ten seconds until `can_restart(true)` succeeds.
  while (!updater::ACTIVITY->can_restart(true) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto saved = app::save_settings(app::TeskSettings::defaults());
  // The restart is released before any assertion can end the test early.
  updater::ACTIVITY->cancel_restart();
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "tesk_update_in_progress: Kelvo Tesk is updating. Please try again after it reopens.");
  EXPECT_FALSE(fs::exists(settings_file()));
}

}  // namespace
