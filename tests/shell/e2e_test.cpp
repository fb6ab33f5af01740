// End to end: the application on its real window, driven through WebKitWebDriver, or launched
// twice. "kelvo-tesk-e2e" is the application with the tests' page embedded in place of the
// interface: the page listens for deep-link results, declares itself ready and reports both
// through "open_external" to a recording opener under the host root. "kelvo-tesk" itself is
// driven for its embedded interface, its policy and the screenshot.
#include "e2e_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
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

constexpr const char* INVOKE = R"JS(
const done = arguments[arguments.length - 1];
window.__TESK__.invoke(arguments[0], arguments[1]).then(
  (value) => done({ ok: true, value: value === undefined ? null : value }),
  (error) => done({ ok: false, error }));
)JS";

// A host root laid out as the application expects it, with a recording /usr/bin/open and the
// folder dialog answered by the osascript stand-in's answer file.
struct Machine {
  Machine() {
    e2e::isolate_environment(temp.path());
    const std::string link = std::string(KELVO_STANDIN_PATH) + " link '" + root().string() + "'";
    EXPECT_EQ(std::system(link.c_str()), 0);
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
    return driver_->execute_async(INVOKE, json::array({command, args}));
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
      {"save_settings", {{"settings", {{"language", "de"}}}, {"extra", 1}}, ok(nullptr)},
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
      {"get_tesk_update_status", json::object(), rejected("Command get_tesk_update_status not found")},
      {"set_update_activity", {{"busy", false}}, rejected("Command set_update_activity not found")},
      {"check_for_updates", json::object(), rejected("Command check_for_updates not found")},
      {"uninstall_tesk", json::object(), rejected("Command uninstall_tesk not found")},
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
  EXPECT_EQ(driver_->execute_async(INVOKE, json::array({"install_service_status", json::object()})),
            ok("notRegistered"));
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

TEST_F(Application, OpensItsWindowAndLeavesAScreenshot) {
  const json size = driver_->execute("return [window.innerWidth, window.innerHeight];");
  EXPECT_EQ(size, json::array({1100, 780}));
  // Two frames after load, the page has painted.
  driver_->execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 500)));
  )JS");
  const fs::path out = fs::path(KELVO_ARTEFACT_DIR) / "kelvo-tesk-window.png";
  fs::create_directories(out.parent_path());
  fs::remove(out);
  EXPECT_TRUE(driver_->screenshot(out));
  EXPECT_GT(fs::exists(out) ? fs::file_size(out) : 0, 1000u);
}

}  // namespace
