// End to end: the test application on the web-view framework, its real window driven through
// WebKitWebDriver (page side) or launched twice (single instance). Run under a private X server
// and D-Bus session (see CMakeLists.txt).
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "e2e_support.hpp"
#include "host/owner.hpp"

using e2e::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class WebViewPage : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    temp_ = std::make_unique<e2e::TempDir>();
    e2e::isolate_environment(temp_->path());
    driver_ = std::make_unique<e2e::WebDriver>();
    ASSERT_TRUE(driver_->start_session(WEBVIEW_TEST_APP, {"--automation", "kelvotesk://launch/one", "--other"}))
        << driver_->error();
    // The page has loaded and its bundle has run (or the wait gives up and the tests say why).
    e2e::wait_until(
        [] {
          return driver_->execute("return document.readyState === 'complete' && !!window.__TESK__;") ==
                 json(true);
        },
        20s);
  }

  static void TearDownTestSuite() {
    driver_.reset();
    temp_.reset();
  }

  static json invoke(const std::string& command, const json& args) {
    return driver_->invoke(command, args);
  }

  // Sends the page to `target` and reports, after up to 2 s, {"left": where} or {"stayed": where}.
  static json navigate_to(const std::string& target) {
    return driver_->execute_async(R"JS(
      const done = arguments[arguments.length - 1];
      const start = location.href;
      location.href = arguments[0];
      const deadline = Date.now() + 2000;
      const watch = () => {
        if (location.href !== start) return done({ left: location.href });
        if (Date.now() >= deadline) return done({ stayed: start });
        setTimeout(watch, 50);
      };
      watch();
    )JS", json::array({target}));
  }

  static std::unique_ptr<e2e::TempDir> temp_;
  static std::unique_ptr<e2e::WebDriver> driver_;
};

std::unique_ptr<e2e::TempDir> WebViewPage::temp_;
std::unique_ptr<e2e::WebDriver> WebViewPage::driver_;

TEST_F(WebViewPage, PolicyBlocksInlineScriptAndAdmitsTheHashedBundle) {
  const json page = driver_->execute(R"JS(
    return { inline: window.inlineRan === true, bundle: window.bundleRan === true,
             secure: window.isSecureContext, tesk: typeof window.__TESK__.invoke };
  )JS");
  EXPECT_EQ(page, (json{{"inline", false}, {"bundle", true}, {"secure", true}, {"tesk", "function"}}));
}

TEST_F(WebViewPage, CommandsAnswerAndReject) {
  struct Case {
    std::string command;
    json args;
    json expected;
  };
  const Case cases[] = {
      {"echo", {{"value", {{"a", {1, "x", nullptr}}}}}, {{"ok", true}, {"value", {{"a", {1, "x", nullptr}}}}}},
      {"fail", {{"message", "boom"}}, {{"ok", false}, {"error", "boom"}}},
      {"add_later", {{"a", 2}, {"b", 3}, {"extra", true}}, {{"ok", true}, {"value", 5}}},
      {"add_later", {{"a", 2}},
       {{"ok", false}, {"error", "invalid args `b` for command `add_later`: missing required key b"}}},
      {"add_later", {{"a", 2}, {"b", "3"}},
       {{"ok", false},
        {"error", "invalid args `b` for command `add_later`: invalid type: string \"3\", expected an integer"}}},
      {"add_later", "raw",
       {{"ok", false},
        {"error", "invalid args `a` for command `add_later`: invalid type: string \"raw\", expected a map of arguments"}}},
      {"echoo", json::object(), {{"ok", false}, {"error", "Command echoo not found"}}},
      {"Echo", json::object(), {{"ok", false}, {"error", "Command Echo not found"}}},
      {"echo ", json::object(), {{"ok", false}, {"error", "Command echo  not found"}}},
      {"tesk:window|close", json::object(),
       {{"ok", false}, {"error", "tesk:window|close not allowed on window main"}}},
      {"tesk:window|explode", json::object(), {{"ok", false}, {"error", "Command tesk:window|explode not found"}}},
      // Granted framework commands are accepted (the window system may ignore the request).
      {"tesk:window|start_dragging", json::object(), {{"ok", true}, {"value", nullptr}}},
      {"tesk:window|internal_toggle_maximize", json::object(), {{"ok", true}, {"value", nullptr}}},
      {"tesk:event|listen", json::object(),
       {{"ok", false}, {"error", "invalid args `event` for command `tesk:event|listen`: missing required key event"}}},
      {"setup_done", json::object(), {{"ok", true}, {"value", true}}},
      {"launch_links", json::object(), {{"ok", true}, {"value", {"kelvotesk://launch/one"}}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(invoke(c.command, c.args), c.expected) << c.command << " " << c.args.dump();
  }
}

TEST_F(WebViewPage, EventsReachListenersUntilTheyStop) {
  const json result = driver_->execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    const tesk = window.__TESK__;
    (async () => {
      const got = [];
      const stop = await tesk.listen('ping', (event) => got.push(event));
      await tesk.invoke('emit_later', { event: 'ping', payload: { n: 1 } });
      await tesk.invoke('emit_later', { event: 'other', payload: { n: 0 } });
      const deadline = Date.now() + 5000;
      while (got.length < 1 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20));
      stop();
      let pong;
      const ponged = new Promise((resolve) => { pong = resolve; });
      await tesk.listen('pong', (event) => pong(event));
      await tesk.invoke('emit_later', { event: 'ping', payload: { n: 2 } });
      await tesk.invoke('emit_later', { event: 'pong', payload: null });
      const last = await Promise.race([ponged, new Promise((r) => setTimeout(() => r('timeout'), 5000))]);
      done({ got, last });
    })().catch((error) => done({ error: String(error) }));
  )JS");
  EXPECT_EQ(result, (json{{"got", {{{"event", "ping"}, {"payload", {{"n", 1}}}}}},
                          {"last", {{"event", "pong"}, {"payload", nullptr}}}}));
}

TEST_F(WebViewPage, EveryAssetIsServedByteForByteWithItsType) {
  const fs::path fixture = WEBVIEW_FIXTURE_DIR;
  const std::string policy =
      "default-src 'self'; img-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self'; "
      "connect-src 'self'; script-src 'self' " +
      e2e::sha256_source(e2e::read_file(fixture / "assets/app.js"));
  struct Case {
    std::string path;
    std::string type;
  };
  const Case cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/app.js", "text/javascript; charset=utf-8"},
      {"/assets/style.css", "text/css; charset=utf-8"},
      {"/assets/symbol.svg", "image/svg+xml"},
      {"/assets/pixel.png", "image/png"},
      {"/assets/mislabelled.png", "image/jpeg"},  // JPEG bytes under a .png name
      {"/assets/blob.bin", "application/octet-stream"},
  };
  const char* fetch_script = R"JS(
    const done = arguments[arguments.length - 1];
    fetch(arguments[0]).then(async (response) => {
      const bytes = await response.arrayBuffer();
      const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
      done({ status: response.status, type: response.headers.get('content-type'),
             policy: response.headers.get('content-security-policy'),
             sha256: Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join('') });
    }, (error) => done({ error: String(error) }));
  )JS";
  for (const auto& c : cases) {
    const json served = driver_->execute_async(fetch_script, json::array({c.path}));
    const json expected = {{"status", 200}, {"type", c.type}, {"policy", policy},
                           {"sha256", e2e::sha256_hex(e2e::read_file(fixture / c.path.substr(1)))}};
    EXPECT_EQ(served, expected) << c.path;
  }
  const json missing = driver_->execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    fetch('/assets/missing.js').then((r) => done(r.status), (e) => done(String(e)));
  )JS");
  EXPECT_EQ(missing, 404);
  // The JPEG under a .png name is decoded and shown.
  EXPECT_EQ(driver_->execute("return document.getElementById('art').naturalWidth;"), 6);
}

TEST_F(WebViewPage, NavigationAwayFromTheEmbeddedPageIsRefused) {
  // The driver's address answers at once, so a navigation that were allowed would land quickly.
  const json result = navigate_to(driver_->address() + "status");
  EXPECT_EQ(result, (json{{"stayed", "tesk://localhost/index.html"}}));
  EXPECT_EQ(driver_->execute("return location.href;"), "tesk://localhost/index.html");
  EXPECT_EQ(invoke("echo", {{"value", 1}}), (json{{"ok", true}, {"value", 1}}));
}

// Commands come from the main frame's injected script only: a frame's own handler object, and a
// message posted without the script, reach no command. Neither the page nor a frame may show
// about:blank or a document of its own.
TEST_F(WebViewPage, CommandsComeOnlyFromTheMainFramesScriptAndBlankIsRefused) {
  const json posted = driver_->execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    const message = (value) => JSON.stringify({ id: 1e9, cmd: 'record', args: { value } });
    window.webkit.messageHandlers.tesk.postMessage(message('main world'));
    const frame = document.createElement('iframe');
    frame.srcdoc = '<p>frame</p>';
    document.body.appendChild(frame);
    setTimeout(() => {
      const handlers = frame.contentWindow && frame.contentWindow.webkit && frame.contentWindow.webkit.messageHandlers;
      if (handlers && handlers.tesk) handlers.tesk.postMessage(message('frame'));
      done({ frame: !!(handlers && handlers.tesk), shown: frame.contentDocument ? frame.contentDocument.body.textContent : null });
      frame.remove();
    }, 500);
  )JS");
  ASSERT_TRUE(posted.is_object()) << posted.dump();
  EXPECT_EQ(posted["frame"], true) << "the frame had no handler object to post through";
  EXPECT_NE(posted["shown"], "frame") << posted.dump();
  // The page's own call goes through, after the messages above: none of them was taken.
  EXPECT_EQ(invoke("record", {{"value", "page"}}), (json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(invoke("recorded", json::object()), (json{{"ok", true}, {"value", {"page"}}}));

  const json stayed = navigate_to("about:blank");
  EXPECT_EQ(stayed, (json{{"stayed", "tesk://localhost/index.html"}}));
}

TEST_F(WebViewPage, PageSeesTheMacWebViewUserAgent) {
  // The interface shows the Audio Unit settings only where the user agent names the Mac.
  EXPECT_EQ(driver_->execute("return navigator.userAgent.includes('Mac');"), true);
}

TEST_F(WebViewPage, ThePageIsToldThatNoBackdropFilterIsDrawn) {
  // The view draws without compositing: the style engine still accepts backdrop filters, so the
  // page learns it from its root element, marked before the page's own scripts run.
  EXPECT_EQ(driver_->execute("return document.documentElement.getAttribute('data-tesk-backdrop');"), "none");
}

TEST_F(WebViewPage, WindowOpensAtItsConfiguredSize) {
  EXPECT_EQ(driver_->execute("return [window.innerWidth, window.innerHeight];"), json({1100, 780}));
  // The window as the page drew it, kept beside the test for a look.
  EXPECT_TRUE(driver_->screenshot("webview-window.png"));
}

TEST(SingleInstance, SecondLaunchHandsOverItsArgumentsAndExitsZero) {
  e2e::TempDir temp;
  e2e::isolate_environment(temp.path());
  const fs::path ready = temp.path() / "ready";
  const fs::path second = temp.path() / "second";
  const fs::path cwd = temp.path() / "somewhere";
  fs::create_directories(cwd);
  setenv("KELVO_WEBVIEW_TEST_READY", ready.c_str(), 1);
  setenv("KELVO_WEBVIEW_TEST_SECOND", second.c_str(), 1);
  const fs::path exited = temp.path() / "exited";
  setenv("KELVO_WEBVIEW_TEST_EXIT", exited.c_str(), 1);

  e2e::Process first({WEBVIEW_TEST_APP});
  ASSERT_TRUE(e2e::wait_until([&] { return fs::exists(ready) || !first.running(); }, 30s));
  ASSERT_TRUE(first.running()) << "the first instance ended early";

  e2e::Process again({WEBVIEW_TEST_APP, "kelvotesk://open/x", "--flag"}, cwd);
  EXPECT_EQ(again.wait_exit(30s), 0);
  ASSERT_TRUE(e2e::wait_until([&] { return fs::exists(second) && !e2e::read_file(second).empty(); }, 10s));
  const json handed = json::parse(e2e::read_file(second));
  EXPECT_EQ(handed, (json{{"args", {WEBVIEW_TEST_APP, "kelvotesk://open/x", "--flag"}}, {"cwd", cwd.string()}}));
  EXPECT_TRUE(first.running());
  // The second launch made no setup of its own.
  EXPECT_EQ(e2e::read_file(ready), "ready\n");

  // Asked to terminate, the first instance quits through its event loop: one exit event, status 0.
  first.stop();
  EXPECT_EQ(first.wait_exit(0ms), 0);
  EXPECT_EQ(e2e::read_file(exited), "exit\n");
}

TEST(SingleInstance, LinksOpenedByTheSystemReachTheLinkListener) {
  e2e::TempDir temp;
  e2e::isolate_environment(temp.path());
  const fs::path ready = temp.path() / "ready";
  const fs::path opened = temp.path() / "opened";
  setenv("KELVO_WEBVIEW_TEST_READY", ready.c_str(), 1);
  setenv("KELVO_WEBVIEW_TEST_OPENED", opened.c_str(), 1);

  e2e::Process app({WEBVIEW_TEST_APP});
  ASSERT_TRUE(e2e::wait_until([&] { return fs::exists(ready) || !app.running(); }, 30s));
  ASSERT_TRUE(app.running());
  // What the desktop sends a running application that handles links.
  e2e::Process open({"gdbus", "call", "--session", "--dest", "com.kelvoaudio.tesk.webviewtest",
                     "--object-path", "/com/kelvoaudio/tesk/webviewtest", "--method",
                     "org.freedesktop.Application.Open", "['kelvotesk://open/a', 'kelvotesk:b']", "{}"});
  EXPECT_EQ(open.wait_exit(20s), 0);
  ASSERT_TRUE(e2e::wait_until([&] { return fs::exists(opened) && !e2e::read_file(opened).empty(); }, 10s));
  EXPECT_EQ(json::parse(e2e::read_file(opened)), json({"kelvotesk://open/a", "kelvotesk:b"}));
}

// The process ids a file holds, one a line.
std::vector<int> ids_in(const fs::path& file) {
  std::vector<int> ids;
  std::istringstream lines(e2e::read_file(file));
  for (int id = 0; lines >> id;) ids.push_back(id);
  return ids;
}

// Whether a process runs (a zombie has ended); it need not be a child of this one.
bool runs(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z' && text[close + 2] != 'X';
}

// The process whose connection owns `name` on the session bus; 0 when none does.
int name_owner(const std::string& name) {
  auto reply = runtime::run_process_sync(
      "/usr/bin/gdbus", {"call", "--session", "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                         "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID", name});
  if (!reply || !reply->success()) return 0;
  const auto number = reply->out.find(' ');  // "(uint32 1234,)"
  return number == std::string::npos ? 0 : std::atoi(reply->out.c_str() + number + 1);
}

// The environment entry by which a relaunched instance learns the process it succeeds.
std::string predecessor_entry(int pid) {
  const auto started = host::start_time(pid);
  return std::to_string(pid) + "." + std::to_string(started.value_or(0));
}

// A new version started to succeed an instance never hands its start to that one, which is
// ending: it takes the single-instance name only once its predecessor has ended and let it go. A
// predecessor long gone holds nothing up, and the single instance still holds for anyone else.
TEST(Relaunch, ASuccessorWaitsForItsPredecessorAndNeverHandsItsStartToIt) {
  e2e::TempDir temp;
  e2e::isolate_environment(temp.path());
  const fs::path started = temp.path() / "started";
  const fs::path second = temp.path() / "second";
  setenv("KELVO_WEBVIEW_TEST_STARTED", started.c_str(), 1);
  setenv("KELVO_WEBVIEW_TEST_SECOND", second.c_str(), 1);

  e2e::Process first({WEBVIEW_TEST_APP});
  ASSERT_TRUE(e2e::wait_until([&] { return ids_in(started).size() == 1 || !first.running(); }, 60s));
  ASSERT_EQ(ids_in(started), std::vector<int>{first.pid()});
  const std::string first_token = predecessor_entry(first.pid());

  setenv("KELVO_PREDECESSOR", first_token.c_str(), 1);
  e2e::Process successor({WEBVIEW_TEST_APP});
  unsetenv("KELVO_PREDECESSOR");
  // An absence can only be watched for a while: long enough for a start handed over to end.
  EXPECT_FALSE(e2e::wait_until([&] { return !successor.running(); }, 3s)) << "the successor ended";
  EXPECT_EQ(e2e::read_file(second), "") << "the successor handed its start to its predecessor";
  first.stop();
  ASSERT_TRUE(e2e::wait_until([&] { return ids_in(started).size() == 2 || !successor.running(); }, 60s));
  EXPECT_EQ(ids_in(started), (std::vector<int>{first.pid(), successor.pid()}));
  EXPECT_EQ(name_owner("com.kelvoaudio.tesk.webviewtest"), successor.pid());

  // Its predecessor long gone, a second launch still goes to the running instance.
  setenv("KELVO_PREDECESSOR", first_token.c_str(), 1);
  e2e::Process again({WEBVIEW_TEST_APP, "kelvotesk://open/again"});
  unsetenv("KELVO_PREDECESSOR");
  EXPECT_EQ(again.wait_exit(30s), 0);
  ASSERT_TRUE(e2e::wait_until([&] { return !e2e::read_file(second).empty(); }, 10s));
  EXPECT_NE(e2e::read_file(second).find("kelvotesk://open/again"), std::string::npos);
  EXPECT_TRUE(successor.running());
  EXPECT_EQ(ids_in(started).size(), 2u);
}

// The new version an update starts comes back every time, also on a machine whose processors are
// all busy: started once its predecessor has ended, it takes the single-instance name only when
// the bus has let the predecessor's go, and never hands its start to the process that is ending.
TEST(Relaunch, TheSuccessorComesBackEveryTimeOnABusyMachine) {
  constexpr int ROUNDS = 6;
  e2e::TempDir temp;
  e2e::isolate_environment(temp.path());
  const fs::path started = temp.path() / "started";
  setenv("KELVO_WEBVIEW_TEST_STARTED", started.c_str(), 1);
  // The instance of the moment, stopped at the end whichever process it is (a successor is no
  // child of this one).
  struct Stop {
    int pid = 0;
    ~Stop() {
      if (pid <= 0 || ::kill(pid, SIGTERM) != 0) return;
      if (!e2e::wait_until([&] { return !runs(pid); }, 10s)) ::kill(pid, SIGKILL);
    }
  } current;
  std::vector<std::unique_ptr<e2e::Process>> load;
  for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i) {
    load.push_back(std::make_unique<e2e::Process>(std::vector<std::string>{"/bin/sh", "-c", "while :; do :; done"}));
  }

  e2e::Process first({WEBVIEW_TEST_APP});
  ASSERT_TRUE(e2e::wait_until([&] { return ids_in(started).size() == 1 || !first.running(); }, 60s));
  ASSERT_EQ(ids_in(started), std::vector<int>{first.pid()});
  current.pid = first.pid();
  for (int round = 1; round <= ROUNDS; ++round) {
    const int before = current.pid;
    e2e::Process relaunch({WEBVIEW_TEST_APP, "--relaunch"});
    EXPECT_EQ(relaunch.wait_exit(60s), 0) << "round " << round;
    ASSERT_TRUE(e2e::wait_until([&] { return ids_in(started).size() == static_cast<std::size_t>(round + 1); }, 60s))
        << "round " << round << ": no new instance came back";
    const int after = ids_in(started).back();
    current.pid = after;
    EXPECT_NE(after, before);
    EXPECT_FALSE(runs(before)) << "round " << round;
    EXPECT_TRUE(runs(after)) << "round " << round;
    EXPECT_EQ(name_owner("com.kelvoaudio.tesk.webviewtest"), after) << "round " << round;
  }
}

}  // namespace
