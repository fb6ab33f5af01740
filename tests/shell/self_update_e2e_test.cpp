// End to end: the application updates itself in its own window. A copy of the application bundle
// (version 1.6.12) in a temporary folder reads the update feed of the local service stand-in, which
// offers a newer version whose bundle the test builds. The window shows the self-update notice
// while the user is busy, then the restart layer; the bundle is replaced and the new version
// starts. Each step leaves a screenshot in the build's artefacts folder ("artefacts/self-update").
//
// Phases are held still without timing: the service stand-in holds its answer to the update feed
// until the user is busy, so the update is found and announced while the restart must wait; while the restart layer shows,
// the user is reported busy again, so the relaunch is postponed until the test lets it go.
#include "e2e_support.hpp"
#include "private_network.hpp"

#include <gtest/gtest.h>


#include <fstream>
#include <memory>
#include <optional>
#include <random>

namespace {

namespace fs = std::filesystem;
using e2e::json;
using namespace std::chrono_literals;

// Bounds for a loaded machine; every wait ends as soon as its condition holds.
constexpr auto LONG = 240s;

const fs::path ARTEFACTS = fs::path(KELVO_ARTEFACT_DIR) / "self-update";
const std::string APP = "Kelvo Tesk.app";
const std::string NEW_VERSION = "1.7.0";

// The interface's own English texts.
constexpr const char* UPDATE_READY = "Update ready";
constexpr const char* WAITS_FOR_IDLE = "Kelvo Tesk will restart when it’s free to update.";
constexpr const char* UPDATING = "Updating Kelvo Tesk";
constexpr const char* REOPENING = "Kelvo Tesk will reopen automatically.";

// Records every stage the window hears of; when the restart begins, the user is busy again (as a
// key press would report it), which holds the relaunch back until the test reports idle.
constexpr const char* FOLLOW_STAGES = R"JS(
const done = arguments[arguments.length - 1];
window.__stages = [];
window.__TESK__.listen('tesk-self-update', (event) => {
  window.__stages.push(event.payload);
  if (event.payload === 'restarting') window.__TESK__.invoke('set_update_activity', { busy: true });
}).then(() => done(true), (error) => done(String(error)));
)JS";

json ok(json value) { return {{"ok", true}, {"value", std::move(value)}}; }

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

bool run(std::vector<std::string> argv) {
  e2e::Process process(std::move(argv));
  return process.wait_exit(LONG) == std::optional<int>(0);
}

std::string version_in(const fs::path& bundle) {
  const std::string plist = e2e::read_file(bundle / "Contents/Info.plist");
  const std::string key = "<key>CFBundleShortVersionString</key>";
  auto at = plist.find(key);
  if (at == std::string::npos) return {};
  at = plist.find("<string>", at);
  const auto end = plist.find("</string>", at);
  return at == std::string::npos || end == std::string::npos ? std::string() : plist.substr(at + 8, end - at - 8);
}

// The newer version's bundle, archived as the feed serves it. Its program writes the version of
// the bundle it runs from to $HOME/relaunched, so the test sees which version was started; it is
// signed as the application is, since the framework installs only its own developer's code. Many
// files and a large one make its installation take a while, as a real one does.
fs::path build_update(const fs::path& dir) {
  const fs::path contents = dir / "new" / APP / "Contents";
  write(contents / "Info.plist",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        "<key>CFBundleExecutable</key><string>kelvo-tesk</string>"
        "<key>CFBundleIdentifier</key><string>com.kelvoaudio.tesk</string>"
        "<key>CFBundleName</key><string>Kelvo Tesk</string>"
        "<key>CFBundleShortVersionString</key><string>" + NEW_VERSION + "</string></dict></plist>\n");
  write(contents / "MacOS/kelvo-tesk",
        "#!/bin/sh\n"
        "plist=\"$(dirname \"$0\")/../Info.plist\"\n"
        "sed -n 's:.*<key>CFBundleShortVersionString</key><string>\\([^<]*\\)</string>.*:\\1:p' \"$plist\" "
        "> \"$HOME/relaunched.part\" && mv \"$HOME/relaunched.part\" \"$HOME/relaunched\"\n");
  fs::permissions(contents / "MacOS/kelvo-tesk", fs::perms::owner_all, fs::perm_options::add);
  std::mt19937_64 random(17);
  std::string bytes(16 * 1024 * 1024, '\0');
  for (auto& c : bytes) c = static_cast<char>(random());
  write(contents / "Resources/payload.bin", bytes);
  for (int i = 0; i < 3000; ++i) write(contents / "Resources/parts" / (std::to_string(i) + ".txt"), std::to_string(i));
  // Signed last: the signature seals the whole bundle.
  const std::string signing = KELVO_SIGNING_DIR;
  if (!run({KELVO_CODESIGN, "sign", "--identifier", "com.kelvoaudio.tesk", "--cert", signing + "/application.pem",
            "--key", signing + "/application.key", (contents / "MacOS/kelvo-tesk").string()})) {
    return {};
  }
  const fs::path archive = dir / "update.tar.gz";
  return run({"tar", "-C", (dir / "new").string(), "-czf", archive.string(), APP}) ? archive : fs::path();
}

class SelfUpdate : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!e2e::private_loopback()) {
      ASSERT_FALSE(e2e::port_open(KELVO_SERVICE_PORT)) << "no private network, and the service's port is taken";
    }
  }

  void screenshot(e2e::WebDriver& driver, const std::string& name) {
    fs::create_directories(ARTEFACTS);
    const fs::path file = ARTEFACTS / (name + ".png");
    fs::remove(file);
    EXPECT_TRUE(driver.screenshot(file)) << name;
    EXPECT_GT(fs::exists(file) ? fs::file_size(file) : 0, 1000u) << name;
  }

  e2e::TempDir temp_;
  std::optional<e2e::Process> service_;
};

// The notice of an automatic update shows while the user is busy (the restart waits); once the user
// is idle the restart layer covers the window, the bundle is replaced, and the new version starts
// when the application has ended.
TEST_F(SelfUpdate, TheWindowShowsTheNoticeThenTheRestartLayerAndTheNewVersionStarts) {
  e2e::isolate_environment(temp_.path());
  const fs::path home = temp_.path() / "home";
  const fs::path bundle = temp_.path() / "Applications" / APP;
  const fs::path shipped = fs::path(KELVO_TESK).parent_path().parent_path().parent_path();
  fs::create_directories(bundle.parent_path());
  fs::copy(shipped, bundle, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  ASSERT_EQ(version_in(bundle), "1.6.12");
  // The host root trusts the development anchor the application is signed under.
  ASSERT_TRUE(run({KELVO_CODESIGN, "install-anchor", (temp_.path() / "root").string(),
                   std::string(KELVO_SIGNING_DIR) + "/anchor.pem"}));
  const fs::path archive = build_update(temp_.path());
  ASSERT_FALSE(archive.empty());

  // The stand-in serves the catalogue at once; the feed waits until the user is busy. Only the
  // feed waits, so the application comes up as it always does, whatever the machine's load.
  service_.emplace(std::vector<std::string>{KELVO_SERVICE, "--update-archive", archive.string(), "--update-version",
                                            NEW_VERSION});
  ASSERT_TRUE(e2e::wait_until([] { return e2e::port_open(KELVO_SERVICE_PORT); }, LONG));
  ASSERT_TRUE(e2e::service_fault(KELVO_SERVICE_PORT, KELVO_SERVICE_CA, {{"route", "update-feed"}, {"hold", true}}));
  const auto held = std::chrono::steady_clock::now();

  e2e::WebDriver driver;
  ASSERT_TRUE(driver.start_session((bundle / "Contents/MacOS/kelvo-tesk").string(), {"--automation"}))
      << driver.error();
  const auto call = [&](const std::string& command, const json& args = json::object()) {
    return driver.invoke(command, args);
  };
  const auto find = [&](const std::string& selector) {
    json element;
    e2e::wait_until(
        [&] {
          element = driver.execute("return document.querySelector(arguments[0]);", json::array({selector}));
          return element.is_object() && !element.contains("driverError");
        },
        LONG);
    return element;
  };
  const auto text_of = [&](const std::string& selector) {
    return driver.execute("return document.querySelector(arguments[0])?.textContent ?? null;", json::array({selector}));
  };

  // The user opens the language menu: busy.
  ASSERT_TRUE(e2e::wait_until(
      [&] { return driver.execute("return document.querySelector('.language-button')?.disabled === false;") == json(true); },
      LONG));
  ASSERT_EQ(driver.execute_async(FOLLOW_STAGES), json(true));
  ASSERT_TRUE(driver.click(find(".language-button")));
  ASSERT_TRUE(e2e::wait_until([&] { return text_of(".language-menu") != json(nullptr); }, LONG));
  // The background check started with the application is under way (the feed does not answer
  // yet), so the command starts nothing more and the framework shows no window.
  EXPECT_EQ(call("check_for_updates"), ok(nullptr));
  EXPECT_EQ(call("get_tesk_update_status"), ok("idle"));

  // The update is found, downloaded and waits: the notice shows, and stays while the user is busy.
  // (The framework waits 30 s for the feed; the hold must end before that.)
  ASSERT_TRUE(e2e::service_fault(KELVO_SERVICE_PORT, KELVO_SERVICE_CA, {{"route", "update-feed"}}));
  const auto hold = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - held);
  ASSERT_TRUE(e2e::wait_until([&] { return text_of(".tesk-update-notice strong") == json(UPDATE_READY); }, LONG))
      << text_of(".tesk-update-status") << "; the feed was held for " << hold.count() << " ms";
  EXPECT_EQ(text_of(".tesk-update-notice p"), json(WAITS_FOR_IDLE));
  EXPECT_EQ(call("get_tesk_update_status"), ok("waiting"));
  EXPECT_EQ(driver.execute("return window.__stages;"), json::array({"found", "downloading", "waiting"}));
  ASSERT_TRUE(e2e::wait_until(
      [&] {
        return driver.execute("return document.querySelectorAll('.product-row').length > 0 && "
                              "[...document.images].every((image) => image.complete);") == json(true);
      },
      LONG));
  screenshot(driver, "01-update-ready");
  EXPECT_EQ(version_in(bundle), "1.6.12");

  // The user closes the menu and is idle: two quiet seconds later the restart begins. The restart
  // layer covers the window and no control takes a click.
  ASSERT_TRUE(driver.click(find(".language-button")));
  ASSERT_TRUE(e2e::wait_until([&] { return text_of(".tesk-update-layer h2") != json(nullptr); }, LONG))
      << "the restart layer did not show; stages " << driver.execute("return window.__stages;").dump();
  EXPECT_EQ(text_of(".tesk-update-layer h2"), json(UPDATING));
  EXPECT_EQ(text_of(".tesk-update-layer p"), json(REOPENING));
  EXPECT_EQ(driver.execute("return document.querySelector('.shell-content').inert;"), json(true));
  EXPECT_EQ(text_of(".tesk-update-notice"), json(nullptr));
  EXPECT_EQ(call("get_tesk_update_status"), ok("restarting"));
  // The new bundle takes the old one's place while the relaunch waits for the busy user.
  ASSERT_TRUE(e2e::wait_until([&] { return version_in(bundle) == NEW_VERSION; }, LONG)) << version_in(bundle);
  screenshot(driver, "02-restarting");
  EXPECT_FALSE(fs::exists(home / "relaunched"));
  EXPECT_EQ(driver.execute("return window.__stages;"), json::array({"found", "downloading", "waiting", "restarting"}));
  // A restart is claimed: operations are refused.
  EXPECT_EQ(call("get_settings")["ok"], json(true));
  EXPECT_EQ(call("save_settings", {{"settings", call("get_settings")["value"]}}),
            json({{"ok", false},
                  {"error", "tesk_update_in_progress: Kelvo Tesk is updating. Please try again after it reopens."}}));

  // Idle again: the application ends and the new version starts.
  EXPECT_EQ(call("set_update_activity", {{"busy", false}}), ok(nullptr));
  ASSERT_TRUE(e2e::wait_until([&] { return e2e::read_file(home / "relaunched") == NEW_VERSION + "\n"; }, LONG));
  EXPECT_TRUE(e2e::wait_until([&] { return driver.execute("return 1;") != json(1); }, LONG));
  EXPECT_EQ(e2e::read_file(bundle / "Contents/Resources/parts/2999.txt"), "2999");
  EXPECT_FALSE(fs::exists(bundle / "Contents/Resources/KelvoTeskInstallerHelper"));
}

}  // namespace
