// End to end: the application on its real window, driven through WebKitWebDriver, or launched
// twice. "kelvo-tesk-e2e" is the application with the tests' page embedded in place of the
// interface: the page listens for deep-link results, declares itself ready and reports both
// through "open_external" to a recording opener under the host root. "kelvo-tesk" itself is
// driven for its embedded interface, its policy and the screenshot.
#include "context/context.hpp"
#include "e2e_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <regex>

using e2e::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* UNSUPPORTED = "The Kelvo Tesk link action is not supported.";
constexpr const char* INVALID = "The Kelvo Tesk link is invalid.";
constexpr const char* NO_UPDATER = "The Kelvo Tesk update service is not available in this build.";
constexpr const char* NOT_IN_BUNDLE =
    "Kelvo Tesk must be opened from its application bundle before it can be uninstalled.";

// A host root laid out as the application expects it, with a recording /usr/bin/open and the
// folder dialog answered by the osascript stand-in's answer file.
struct Machine {
  Machine() {
    e2e::isolate_environment(temp.path());
    auto linked = runtime::run_process_sync(KELVO_STANDIN_PATH, {"link", root().string()}, {.capture = false});
    EXPECT_TRUE(linked && linked->success());
    fs::remove(root() / "usr/bin/open");
    write(root() / "usr/bin/open",
          "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"$(dirname \"$0\")/open.log\"\n");
    fs::permissions(root() / "usr/bin/open", fs::perms::owner_all, fs::perm_options::add);
    write(root() / "private/var/db/kelvo-standin/osascript-answers.json",
          R"({"chooseFolder": "/Users/zoë/Música/Kelvo/"})");
  }
  fs::path root() const { return temp.path() / "root"; }
  static void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  // The links the page handed to the opener, one per line.
  std::vector<std::string> opened() const {
    std::vector<std::string> lines;
    std::istringstream in(e2e::read_file(root() / "usr/bin/open.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::size_t reports(const std::string& kind) const {
    std::size_t n = 0;
    for (const auto& line : opened()) n += line.starts_with("https://kelvoaudio.com/e2e/" + kind + "?");
    return n;
  }
  e2e::TempDir temp;
};

class ShellCommands : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    machine_ = std::make_unique<Machine>();
    driver_ = std::make_unique<e2e::WebDriver>();
    ASSERT_TRUE(driver_->start_session(KELVO_TESK_E2E, {"--automation", "kelvotesk://launch/one",
                                                        "https://kelvoaudio.com/not-a-link"}))
        << driver_->error();
    ASSERT_TRUE(e2e::wait_until([] { return machine_->reports("ready") == 1; }, 60s));
  }
  static void TearDownTestSuite() {
    driver_.reset();
    machine_.reset();
  }
  static json invoke(const std::string& command, const json& args) {
    return driver_->invoke(command, args);
  }
  static json results() { return driver_->execute("return window.__results;"); }

  static std::unique_ptr<Machine> machine_;
  static std::unique_ptr<e2e::WebDriver> driver_;
};
std::unique_ptr<Machine> ShellCommands::machine_;
std::unique_ptr<e2e::WebDriver> ShellCommands::driver_;

json ok(json value) { return {{"ok", true}, {"value", std::move(value)}}; }
json rejected(std::string error) { return {{"ok", false}, {"error", std::move(error)}}; }
std::string invalid(const std::string& key, const std::string& command, const std::string& why) {
  return "invalid args `" + key + "` for command `" + command + "`: " + why;
}

TEST_F(ShellCommands, ALaunchLinkWaitsForTheInterfaceAndIsDeliveredOnce) {
  ASSERT_TRUE(e2e::wait_until([] { return machine_->reports("deep-link") >= 1; }, 10s));
  EXPECT_EQ(results(), json::array({{{"message", UNSUPPORTED}, {"ok", false}}}));
}

TEST_F(ShellCommands, EveryCommandAnswersOrRejectsAsItsBodySays) {
  const json defaults = {
      {"schema", 3},
      {"language", "en"},
      {"installVst3", true},
      {"installAudioUnit", true},
      {"customVst3Enabled", false},
      {"customVst3Directory", ""},
      {"contentDirectory", "/Users/Shared/Kelvo Audio"},
      {"checkTeskUpdatesAutomatically", true},
      {"downloadTeskUpdatesAutomatically", true},
      {"installTeskUpdatesAutomatically", true},
  };
  json german = defaults;
  german["language"] = "de";
  struct Case {
    std::string command;
    json args;
    json expected;
  };
  const Case cases[] = {
      {"get_settings", json::object(), ok(defaults)},
      // Saved, but this copy of the application ships no update framework to re-initialise.
      {"save_settings", {{"settings", {{"language", "de"}}}, {"extra", 1}}, rejected(NO_UPDATER)},
      {"get_settings", json::object(), ok(german)},  // keys left out took their defaults
      {"save_settings", json::object(),
       rejected(invalid("settings", "save_settings", "missing required key settings"))},
      {"save_settings", {{"settings", "de"}},
       rejected(invalid("settings", "save_settings", "invalid type: string \"de\", expected a map"))},
      {"mark_frontend_ready", json::object(), ok(nullptr)},
      {"handle_deep_link", {{"url", " kelvotesk://product/x \n"}}, rejected(UNSUPPORTED)},
      {"handle_deep_link", {{"url", "KELVOTESK:open"}}, rejected(UNSUPPORTED)},
      {"handle_deep_link", {{"url", "https://kelvoaudio.com/"}}, rejected(INVALID)},
      {"handle_deep_link", json::object(),
       rejected(invalid("url", "handle_deep_link", "missing required key url"))},
      {"handle_deep_link", {{"url", 7}},
       rejected(invalid("url", "handle_deep_link", "invalid type: integer `7`, expected a string"))},
      {"open_external", {{"url", "https://shop.kelvoaudio.com/pellin"}}, ok(nullptr)},
      {"open_external", {{"url", "http://kelvoaudio.com/"}},
       rejected("Kelvo Tesk only opens verified Kelvo Audio links.")},
      {"open_external", {{"url", "no link"}}, rejected("This link is invalid.")},
      {"open_external", json::object(),
       rejected(invalid("url", "open_external", "missing required key url"))},
      {"choose_directory", json::object(), ok("/Users/zoë/Música/Kelvo/")},
      // Not in the table: other spellings, and commands whose bodies are not part of this build.
      {"get_settings ", json::object(), rejected("Command get_settings  not found")},
      {"Get_settings", json::object(), rejected("Command Get_settings not found")},
      {"get_setting", json::object(), rejected("Command get_setting not found")},
      // Product operations: arguments are decoded before the body runs; an identifier outside
      // the rule is refused by the body before anything is announced.
      {"install_product", json::object(),
       rejected(invalid("productId", "install_product", "missing required key productId"))},
      {"install_product", {{"productId", 5}},
       rejected(invalid("productId", "install_product", "invalid type: integer `5`, expected a string"))},
      {"install_product", {{"productId", "Kelvo.Pellin"}}, rejected("The product identifier is invalid.")},
      {"uninstall_product", {{"productId", "kelvo.pellin"}},
       rejected(invalid("removeEverything", "uninstall_product", "missing required key removeEverything"))},
      {"uninstall_product", {{"productId", "kelvo pellin"}, {"removeEverything", false}},
       rejected("The product identifier is invalid.")},
      // This copy of the application lies outside a bundle, so it finds no helper beside it.
      {"install_service_status", json::object(), ok("unavailable")},
      {"enable_install_service", json::object(), ok("unavailable")},
      {"get_tesk_update_status", json::object(), ok("idle")},
      {"set_update_activity", {{"busy", false}}, ok(nullptr)},
      {"set_update_activity", {{"busy", "no"}},
       rejected(invalid("busy", "set_update_activity", "invalid type: string \"no\", expected a boolean"))},
      {"set_update_activity", json::object(),
       rejected(invalid("busy", "set_update_activity", "missing required key busy"))},
      {"check_for_updates", json::object(), rejected(NO_UPDATER)},
      {"uninstall_tesk", json::object(), rejected(NOT_IN_BUNDLE)},
      // The framework's own commands: granted ones pass, window changes are refused.
      {"tesk:window|start_dragging", json::object(), ok(nullptr)},
      {"tesk:window|close", json::object(), rejected("tesk:window|close not allowed on window main")},
      {"tesk:window|set_size", json::object(),
       rejected("tesk:window|set_size not allowed on window main")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(invoke(c.command, c.args), c.expected) << c.command << " " << c.args.dump();
  }
  // The product list: the service's catalogue, or (with no service here) the built-in one, by id.
  const json products = invoke("get_products", json::object());
  ASSERT_EQ(products.value("ok", false), true) << products.dump();
  ASSERT_TRUE(products["value"].is_array());
  EXPECT_FALSE(products["value"].empty());
  std::vector<std::string> ids;
  for (const auto& p : products["value"]) ids.push_back(p.at("id"));
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_EQ(invoke("get_products", {{"ignored", 1}}).value("ok", false), true);
  // Each record reaches the page with its keys in the record's own order.
  const json keys = driver_->execute_async(R"JS(
const done = arguments[arguments.length - 1];
window.__TESK__.invoke('get_products', {}).then((list) => done(Object.keys(list[0]).join(',')));
)JS", json::array());
  EXPECT_EQ(keys, "id,name,category,functionalType,description,version,availableVersion,formats,"
                  "requiredFormats,installedFormats,artwork,accent,nameStyle,state,owned,"
                  "releaseChannel,price,productPageUrl,purchaseUrl,releaseNotesUrl");

  // Commands answer without emitting: the one launch link is still the only deep-link result.
  EXPECT_EQ(results().size(), 1u);
  const auto opened = machine_->opened();
  EXPECT_NE(std::find(opened.begin(), opened.end(), "https://shop.kelvoaudio.com/pellin"),
            opened.end());
}

TEST(SingleInstance, ASecondLaunchHandsItsLinksToTheRunningInstanceAndExitsZero) {
  Machine machine;
  e2e::Process first({KELVO_TESK_E2E, "kelvotesk://launch/first"});
  ASSERT_TRUE(e2e::wait_until([&] { return machine.reports("ready") == 1; }, 60s));
  ASSERT_TRUE(e2e::wait_until([&] { return machine.reports("deep-link") == 1; }, 10s));

  const fs::path cwd = machine.temp.path();
  e2e::Process second({KELVO_TESK_E2E, "kelvotesk://second/a", "--flag", "mailto:x@y.z",
                       "kelvotesk:b"},
                      cwd);
  EXPECT_EQ(second.wait_exit(10s), std::optional<int>(0));
  // The interface is ready now, so both links' results are delivered at once.
  ASSERT_TRUE(e2e::wait_until([&] { return machine.reports("deep-link") == 3; }, 10s));
  EXPECT_TRUE(first.running());
  EXPECT_EQ(machine.reports("ready"), 1u);
  const std::string unsupported = "https://kelvoaudio.com/e2e/deep-link?" +
                                  std::string("%7B%22ok%22%3Afalse%2C%22message%22%3A%22The%20Kelvo%20Tesk%20link%20action%20is%20not%20supported.%22%7D");
  for (const auto& line : machine.opened()) {
    if (line.find("/e2e/deep-link?") != std::string::npos) {
      EXPECT_EQ(line, unsupported);
    }
  }
}

// The resident memory of a running process, in KiB.
long resident_kib(pid_t pid) {
  std::istringstream in(e2e::read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// A second launch with 40000 links and one of 120 KiB: the running instance takes the first
// hundred (the bound of waiting links), drops the over-long one and the rest, and its memory stays
// flat; a later link is still answered.
TEST(SingleInstance, AFloodOfLinksIsBoundedAndMemoryStaysFlat) {
  Machine machine;
  e2e::Process first({KELVO_TESK_E2E});
  ASSERT_TRUE(e2e::wait_until([&] { return machine.reports("ready") == 1; }, 60s));
  const long before = resident_kib(first.pid());
  ASSERT_GT(before, 0);

  std::vector<std::string> flood{KELVO_TESK_E2E, "kelvotesk://long/" + std::string(120 * 1024, 'a')};
  for (int i = 0; i < 40000; ++i) flood.push_back("kelvotesk://flood/" + std::to_string(i));
  e2e::Process second(flood, machine.temp.path());
  EXPECT_EQ(second.wait_exit(60s), std::optional<int>(0));
  ASSERT_TRUE(e2e::wait_until([&] { return machine.reports("deep-link") >= 100; }, 60s)) << machine.reports("deep-link");

  // A link after the flood is answered; by then nothing more of the flood came.
  e2e::Process later({KELVO_TESK_E2E, "kelvotesk://after"}, machine.temp.path());
  EXPECT_EQ(later.wait_exit(30s), std::optional<int>(0));
  ASSERT_TRUE(e2e::wait_until([&] { return machine.reports("deep-link") >= 101; }, 30s));
  EXPECT_EQ(machine.reports("deep-link"), 101u);
  EXPECT_TRUE(first.running());
  const long after = resident_kib(first.pid());
  std::printf("resident memory of the running instance: %ld KiB before the flood, %ld KiB after\n", before, after);
  EXPECT_LT(after - before, 32 * 1024) << "resident memory grew from " << before << " KiB to " << after << " KiB";
}

// A link opened on the desktop through xdg-open (whose generic mode runs the desktop entry's Exec
// itself) reaches the running instance as a second launch does.
TEST(SingleInstance, ALinkOpenedThroughXdgOpenReachesTheRunningInstance) {
  Machine machine;
  const fs::path applications = fs::path(std::getenv("XDG_DATA_HOME")) / "applications";
  fs::create_directories(applications);
  fs::copy_file(KELVO_TESK_E2E_DESKTOP, applications / "com.kelvoaudio.tesk.e2e.desktop");
  ASSERT_EQ(std::system("xdg-mime default com.kelvoaudio.tesk.e2e.desktop x-scheme-handler/kelvotesk"), 0);

  e2e::Process first({KELVO_TESK_E2E});
  ASSERT_TRUE(e2e::wait_until([&] { return machine.reports("ready") == 1; }, 60s));
  e2e::Process opener({"/usr/bin/env", "-u", "XDG_CURRENT_DESKTOP", "-u", "DESKTOP_SESSION", "xdg-open",
                       "kelvotesk://xdg/open"});
  EXPECT_EQ(opener.wait_exit(30s), std::optional<int>(0));
  ASSERT_TRUE(e2e::wait_until([&] { return machine.reports("deep-link") == 1; }, 30s));
  EXPECT_TRUE(first.running());
}

// A copy of the application in a bundle of its own, which it moves to the Bin (the Trash of the
// temporary home) before it quits.
TEST(SelfRemoval, TheApplicationMovesItsBundleToTheBinAndQuits) {
  Machine machine;
  const fs::path bundle = machine.temp.path() / "Applications/Kelvo Tesk.app";
  const fs::path program = bundle / "Contents/MacOS/kelvo-tesk-e2e";
  fs::create_directories(program.parent_path());
  fs::copy_file(KELVO_TESK_E2E, program);
  e2e::WebDriver driver;
  ASSERT_TRUE(driver.start_session(program.string(), {"--automation"})) << driver.error();
  ASSERT_TRUE(e2e::wait_until([&] { return machine.reports("ready") == 1; }, 60s));
  const auto call = [&](const std::string& command) {
    return driver.invoke(command);
  };
  // The bundle has no Frameworks folder: no update framework.
  EXPECT_EQ(call("check_for_updates"), rejected(NO_UPDATER));
  EXPECT_EQ(call("get_tesk_update_status"), ok("idle"));

  EXPECT_EQ(call("uninstall_tesk"), ok(nullptr));
  const fs::path trash = machine.temp.path() / "data/Trash";
  EXPECT_FALSE(fs::exists(bundle));
  EXPECT_TRUE(fs::exists(trash / "files/Kelvo Tesk.app/Contents/MacOS/kelvo-tesk-e2e"));
  EXPECT_TRUE(fs::exists(trash / "info/Kelvo Tesk.app.trashinfo"));
  // The application quits on its own: the page stops answering.
  EXPECT_TRUE(e2e::wait_until([&] { return driver.execute("return 1;") != json(1); }, 10s));
}

// The application as shipped: its embedded interface, its policy, its window.
class Application : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    machine_ = std::make_unique<Machine>();
    driver_ = std::make_unique<e2e::WebDriver>();
    ASSERT_TRUE(driver_->start_session(KELVO_TESK, {"--automation"})) << driver_->error();
    ASSERT_TRUE(e2e::wait_until(
        [] {
          return driver_->execute("return document.readyState === 'complete' && !!window.__TESK__;") ==
                 json(true);
        },
        20s));
  }
  static void TearDownTestSuite() {
    driver_.reset();
    machine_.reset();
  }
  static std::unique_ptr<Machine> machine_;
  static std::unique_ptr<e2e::WebDriver> driver_;
};
std::unique_ptr<Machine> Application::machine_;
std::unique_ptr<e2e::WebDriver> Application::driver_;

// The table itself is checked byte for byte by the context's tests; here every embedded file is
// served to the page and used as its kind is (the policy admits no fetch of the page's own files).
TEST_F(Application, ServesEveryEmbeddedFileToThePage) {
  const fs::path dist = KELVO_ASSET_DIST_DIR;
  json paths = json::array();
  json expected = json::object();
  for (const auto& entry : fs::recursive_directory_iterator(dist)) {
    if (!entry.is_regular_file()) continue;
    const std::string key = "/" + fs::relative(entry.path(), dist).generic_string();
    paths.push_back(key);
    expected[key] = true;
  }
  const json served = driver_->execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    const loads = async (path) => {
      if (path === '/index.html') return location.pathname === '/' || location.pathname === path;
      if (path.endsWith('.js')) return [...document.scripts].some((s) => s.src.endsWith(path));
      if (path.endsWith('.css')) {
        const sheet = [...document.styleSheets].find((s) => s.href && s.href.endsWith(path));
        return !!sheet && sheet.cssRules.length > 0;
      }
      if (/\.(ttf|otf|woff2?)$/.test(path)) {
        const face = new FontFace('probe' + Math.random().toString(36).slice(2), `url(${path})`);
        return face.load().then(() => true, () => false);
      }
      return new Promise((resolve) => {
        const image = new Image();
        image.onload = () => resolve(image.naturalWidth > 0);
        image.onerror = () => resolve(false);
        image.src = path;
      });
    };
    (async () => {
      const out = {};
      for (const path of arguments[0]) out[path] = await loads(path);
      done(out);
    })().catch((error) => done({ error: String(error) }));
  )JS", json::array({paths}));
  EXPECT_EQ(served, expected);
}

TEST_F(Application, FindsItsInstallServiceInItsBundle) {
  // A fresh machine: the daemon is not registered until the user asks for it.
  EXPECT_EQ(driver_->invoke("install_service_status"), ok("notRegistered"));
}

TEST_F(Application, ThePolicyBlocksInlineScripts) {
  const json ran = driver_->execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    const script = document.createElement('script');
    script.textContent = 'window.__inlineRan = true;';
    document.body.appendChild(script);
    setTimeout(() => done(window.__inlineRan === true), 200);
  )JS");
  EXPECT_EQ(ran, json(false));
}

TEST_F(Application, ThePolicyKeepsThePageToItsOwnFilesButAllowsInlineStyles) {
  const json seen = driver_->execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    const violated = [];
    document.addEventListener('securitypolicyviolation', (e) => violated.push(e.effectiveDirective));
    const image = new Image();
    image.src = 'https://kelvoaudio.com/outside.png';
    fetch('https://kelvoaudio.com/').catch(() => {});
    const probe = document.createElement('span');
    probe.setAttribute('style', 'color: rgb(1, 2, 3)');
    document.body.appendChild(probe);
    const color = getComputedStyle(probe).color;
    setTimeout(() => done({ violated: [...new Set(violated)].sort(), color }), 500);
  )JS");
  EXPECT_EQ(seen, (json{{"violated", {"connect-src", "img-src"}}, {"color", "rgb(1, 2, 3)"}}));
}

// Two frames after the last change the page has painted; the window goes to the build's artefacts.
void screenshot(e2e::WebDriver& driver, const std::string& name) {
  driver.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 500)));
  )JS");
  const fs::path out = fs::path(KELVO_ARTEFACT_DIR) / name;
  fs::create_directories(out.parent_path());
  fs::remove(out);
  EXPECT_TRUE(driver.screenshot(out)) << name;
  EXPECT_GT(fs::exists(out) ? fs::file_size(out) : 0, 1000u) << name;
}

bool shows(e2e::WebDriver& driver, const std::string& selector) {
  return e2e::wait_until(
      [&] { return driver.execute("return !!document.querySelector(arguments[0]);", json::array({selector})) == json(true); },
      30s);
}

void click(e2e::WebDriver& driver, const std::string& selector) {
  driver.execute("document.querySelector(arguments[0]).click();", json::array({selector}));
}

// The window carries the context's default icon, read back as window lists and task switchers
// read it: the window's _NET_WM_ICON property on the X server (width, height, then each pixel as
// one ARGB number).
TEST_F(Application, ShowsTheContextsDefaultIconOnItsWindow) {
  const auto built = context::build(context::embedded_assets());
  ASSERT_TRUE(built.has_value()) << built.error();
  const auto& icon = built->default_window_icon;
  std::vector<unsigned long> expected{icon.width, icon.height};
  for (std::size_t i = 0; i + 3 < icon.rgba.size(); i += 4) {
    expected.push_back(static_cast<unsigned long>(icon.rgba[i + 3]) << 24 | static_cast<unsigned long>(icon.rgba[i]) << 16 |
                       static_cast<unsigned long>(icon.rgba[i + 1]) << 8 | icon.rgba[i + 2]);
  }
  const auto xprop = runtime::find_program("xprop");
  ASSERT_TRUE(xprop.has_value()) << "xprop (x11-utils) is not installed";
  const auto read = runtime::run_process_sync(
      *xprop, {"-name", "Kelvo Tesk", "-f", "_NET_WM_ICON", "32c", "_NET_WM_ICON"});
  ASSERT_TRUE(read.has_value()) << read.error();
  ASSERT_TRUE(read->success()) << read->err;
  const auto equals = read->out.find('=');
  ASSERT_NE(equals, std::string::npos) << read->out;
  std::vector<unsigned long> shown;
  std::istringstream values(read->out.substr(equals + 1));
  for (std::string value; std::getline(values, value, ',');) shown.push_back(std::stoul(value));
  EXPECT_EQ(shown, expected);
}

// Window lists match a window to its desktop entry by the window's class: the class the window
// carries (both parts of WM_CLASS) is the StartupWMClass of the entry in the bundle.
TEST_F(Application, CarriesItsDesktopEntrysWindowClass) {
  const fs::path contents = fs::path(KELVO_TESK).parent_path().parent_path();
  std::string wm_class;
  std::ifstream entry(contents / "Resources/com.kelvoaudio.tesk.desktop");
  ASSERT_TRUE(entry.good());
  for (std::string line; std::getline(entry, line);) {
    if (line.starts_with("StartupWMClass=")) wm_class = line.substr(std::string("StartupWMClass=").size());
  }
  ASSERT_FALSE(wm_class.empty());
  const auto xprop = runtime::find_program("xprop");
  ASSERT_TRUE(xprop.has_value()) << "xprop (x11-utils) is not installed";
  const auto read = runtime::run_process_sync(*xprop, {"-name", "Kelvo Tesk", "WM_CLASS"});
  ASSERT_TRUE(read.has_value()) << read.error();
  ASSERT_TRUE(read->success()) << read->err;
  EXPECT_EQ(read->out, "WM_CLASS(STRING) = \"" + wm_class + "\", \"" + wm_class + "\"\n");
}

TEST_F(Application, OpensItsWindowAndLeavesAScreenshot) {
  const json size = driver_->execute("return [window.innerWidth, window.innerHeight];");
  EXPECT_EQ(size, json::array({1100, 780}));
  screenshot(*driver_, "kelvo-tesk-window.png");
}

// The web view places glyphs on whole pixels, so a narrow word space can shrink to nothing at the
// interface's small sizes ("YourProducts", worst at weight 600); measured here in the real engine.
TEST_F(Application, KeepsWordSpacesVisibleAtTheInterfacesSizes) {
  for (const char* weight : {"400", "600"}) {
    const json widths = driver_->execute_async(R"JS(
      const done = arguments[arguments.length - 1];
      const font = `${arguments[0]} 13px Jakarta`;
      document.fonts.load(font).then(() => {
        const width = (text) => {
          const span = document.createElement('span');
          span.style.cssText = `position: absolute; white-space: pre; font: ${font}`;
          span.textContent = text;
          document.body.appendChild(span);
          const w = span.getBoundingClientRect().width;
          span.remove();
          return w;
        };
        done({ loaded: document.fonts.check(font), spaced: width('Your Products'), joined: width('YourProducts') });
      }, (error) => done({ error: String(error) }));
    )JS", json::array({weight}));
    ASSERT_EQ(widths.value("loaded", false), true) << weight << " " << widths.dump();
    // A word space of about a quarter of the type size, as the faces draw it at large sizes.
    EXPECT_GE(widths.at("spaced").get<double>() - widths.at("joined").get<double>(), 0.2 * 13)
        << weight << " " << widths.dump();
  }
}

TEST_F(Application, LeavesScreenshotsOfTheProductListTheSettingsAndADialog) {
  ASSERT_TRUE(shows(*driver_, ".product-row"));
  screenshot(*driver_, "kelvo-tesk-products.png");

  ASSERT_TRUE(shows(*driver_, ".icon-utility:not([disabled])"));
  click(*driver_, ".icon-utility");
  ASSERT_TRUE(shows(*driver_, ".settings-panel"));
  screenshot(*driver_, "kelvo-tesk-settings.png");
  click(*driver_, ".settings-panel .sheet-close");

  // A fresh machine has no install service yet: an install first offers to enable it.
  ASSERT_TRUE(shows(*driver_, ".row-action:not([disabled])"));
  click(*driver_, ".row-action:not([disabled])");
  ASSERT_TRUE(shows(*driver_, ".confirm-dialog"));
  screenshot(*driver_, "kelvo-tesk-install-permission.png");
  click(*driver_, ".confirm-dialog .secondary");
}

}  // namespace
