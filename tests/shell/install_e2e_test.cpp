// End to end: a product installed and removed in the application's own window, clicked through as a
// person does it, against the local stand-in of the maker's service serving the products' real
// signed disk images, the real privileged helper started on demand by the launchd stand-in, and the
// stand-ins of the system tools in a temporary host root. Every step leaves a screenshot in the
// build's artefacts folder ("artefacts/install").
//
// Short phases are held still for their screenshot without any timing: the launchd stand-in (and
// the helper it started) are paused while a helper request is due, so the operation waits in its
// phase exactly as it would for a slow system; the Installer stand-in reads its answer from a named
// pipe, so the Installer stays "open" until the test answers.
#include "e2e_support.hpp"
#include "private_network.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using e2e::json;
using namespace std::chrono_literals;

// Bounds for a loaded machine; every wait ends as soon as its condition holds.
constexpr auto LONG = 240s;

const fs::path ARTEFACTS = fs::path(KELVO_ARTEFACT_DIR) / "install";
constexpr const char* DAEMON = "com.kelvoaudio.tesk.installer";

// The interface's own English texts.
constexpr const char* INSTALL = "Install";
constexpr const char* QUEUED = "Queued";
constexpr const char* DOWNLOADING = "Downloading signed installer";
constexpr const char* INSTALLING = "Updating";  // the phase "installing" shows the key "updating"
constexpr const char* INSTALLED = "Installed";
constexpr const char* NOT_INSTALLED = "Not installed";
constexpr const char* UNINSTALLING = "Uninstalling";
constexpr const char* UNINSTALL = "Uninstall";
constexpr const char* ENABLE = "Enable automatic installation";
constexpr const char* OPEN_SETTINGS = "Open System Settings";
constexpr const char* SYSTEM_INSTALLER = "Select AU + VST3 under Customize in Installer.";

using e2e::port_open;
using e2e::private_loopback;

bool service_fault(const json& fault) { return e2e::service_fault(KELVO_SERVICE_PORT, KELVO_SERVICE_CA, fault); }

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::trunc) << text;
}

bool run(std::vector<std::string> argv) {
  e2e::Process process(std::move(argv));
  return process.wait_exit(LONG) == std::optional<int>(0);
}

// A temporary Mac: the host root with the stand-ins of the system tools, the trusted signing
// anchor, the plug-in folders and a system version; the launchd stand-in, and the service stand-in
// serving the products' real disk images.
class Mac {
 public:
  explicit Mac(const std::string& system_version) {
    e2e::isolate_environment(temp_.path());
    for (const char* dir : {"private/tmp", "Volumes", "Library/Audio/Plug-Ins/Components",
                            "Library/Audio/Plug-Ins/VST3", "Users/Shared", "Applications"})
      fs::create_directories(root() / dir);
    fs::create_directory_symlink("private/tmp", root() / "tmp");
    ok_ = run({KELVO_STANDIN_PATH, "link", root().string()}) &&
          run({KELVO_CODESIGN, "install-anchor", root().string(), std::string(KELVO_SIGNING_DIR) + "/anchor.pem"});
    write(root() / "System/Library/CoreServices/SystemVersion.plist",
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>ProductName</key>"
          "<string>macOS</string><key>ProductVersion</key><string>" + system_version +
              "</string></dict></plist>\n");
    launchd_.emplace(std::vector<std::string>{KELVO_LAUNCHD});
    service_.emplace(std::vector<std::string>{KELVO_SERVICE, "--images", KELVO_IMAGES_DIR});
  }
  ~Mac() {
    // Nothing stays paused or waiting for an answer once the test ends.
    for (pid_t pid : paused_) ::kill(pid, SIGCONT);
    const int pipe = ::open(answer_file("installer").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (pipe >= 0) {
      const std::string cancel = R"({"action": "cancel"})";
      (void)!::write(pipe, cancel.data(), cancel.size());
      ::close(pipe);
    }
  }

  bool ready() {
    return ok_ && e2e::wait_until([&] { return launchd_log().find("ready") != std::string::npos; }, LONG) &&
           e2e::wait_until([] { return port_open(KELVO_SERVICE_PORT); }, LONG);
  }
  fs::path root() const { return temp_.path() / "root"; }
  fs::path home() const { return temp_.path() / "home"; }
  fs::path plugin(const std::string& relative) const { return root() / "Library/Audio/Plug-Ins" / relative; }
  fs::path answer_file(const std::string& tool) const {
    return root() / "private/var/db/kelvo-standin" / (tool + "-answers.json");
  }
  std::string launchd_log() const { return e2e::read_file(root() / "private/var/log/kelvo-launchd.log"); }
  bool daemon_served() const { return fs::exists(root() / "private/var/run/xpc" / DAEMON); }

  // The helper's process while it runs: the last one the launchd stand-in started, unless it ended.
  std::optional<pid_t> helper() const {
    std::optional<pid_t> pid;
    std::istringstream lines(launchd_log());
    for (std::string line; std::getline(lines, line);) {
      const std::string started = std::string("started ") + DAEMON + " ";
      const std::string exited = std::string("exited ") + DAEMON + " ";
      if (line.starts_with(started)) pid = std::stoi(line.substr(started.size()));
      if (pid && line.starts_with(exited + std::to_string(*pid) + " ")) pid.reset();
    }
    return pid;
  }
  // Holds back every helper request: the launchd stand-in starts no helper, and a running helper
  // accepts nothing, until `resume`. Connections wait in the socket's queue meanwhile.
  void pause_install_service() {
    pause(launchd_->pid());
    if (auto pid = helper()) pause(*pid);
  }
  void resume_install_service() {
    for (pid_t pid : paused_) ::kill(pid, SIGCONT);
    paused_.clear();
  }

  // The Installer stand-in's answer comes through a named pipe: the Installer stays open, waiting
  // for the person in front of it, until `answer_installer`.
  bool hold_installer() {
    fs::create_directories(answer_file("installer").parent_path());
    return ::mkfifo(answer_file("installer").c_str(), 0600) == 0;
  }
  bool answer_installer(const std::string& answer) {
    int pipe = -1;
    // Opening without blocking succeeds once the Installer reads.
    e2e::wait_until(
        [&] { return (pipe = ::open(answer_file("installer").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; },
        LONG);
    if (pipe < 0) return false;
    const bool written = ::write(pipe, answer.data(), answer.size()) == static_cast<ssize_t>(answer.size());
    ::close(pipe);
    return written;
  }

 private:
  void pause(pid_t pid) {
    if (::kill(pid, SIGSTOP) == 0) paused_.insert(pid);
  }

  e2e::TempDir temp_;
  bool ok_ = false;
  std::optional<e2e::Process> launchd_;
  std::optional<e2e::Process> service_;
  std::set<pid_t> paused_;
};

// What a product's row shows.
struct Row {
  std::string state, label, detail, action;
  double progress = 0;
  std::string toast;  // the message shown at the bottom right, if any
};

constexpr const char* FIND_ROW = R"JS(
const row = [...document.querySelectorAll('.product-row')]
  .find((r) => r.querySelector('.product-title')?.textContent === arguments[0]);
)JS";

class InstallWindow {
 public:

  bool open() {
    if (!driver_.start_session(KELVO_TESK, {"--automation"})) {
      error_ = driver_.error();
      return false;
    }
    return e2e::wait_until([&] { return row("PELLIN").has_value(); }, LONG);
  }

  std::optional<Row> row(const std::string& name) {
    const json seen = driver_.execute(std::string(FIND_ROW) + R"JS(
if (!row) return null;
const bar = row.querySelector('.row-progress');
const action = row.querySelector('.row-action');
const scale = bar ? /scaleX\(([^)]*)\)/.exec(bar.style.transform) : null;
return { state: row.dataset.state, label: row.querySelector('.product-state strong').textContent,
         detail: row.querySelector('.product-state span').textContent,
         action: action ? action.textContent : '', progress: scale ? Number(scale[1]) : 0,
         toast: document.querySelector('.tesk-toast')?.textContent ?? '' };
)JS", json::array({name}));
    if (!seen.is_object() || !seen.contains("state")) return std::nullopt;
    return Row{seen["state"], seen["label"], seen["detail"], seen["action"], seen["progress"], seen["toast"]};
  }

  bool wait_row(const std::string& name, const std::function<bool(const Row&)>& condition) {
    return e2e::wait_until(
        [&] {
          auto seen = row(name);
          if (seen) last_ = *seen;
          if (seen && !seen->toast.empty()) toasts_.insert(seen->toast);
          return seen && condition(*seen);
        },
        LONG);
  }
  bool wait_detail(const std::string& name, const std::string& detail) {
    return wait_row(name, [&](const Row& r) { return r.detail == detail; });
  }
  bool wait_label(const std::string& name, const std::string& label) {
    return wait_row(name, [&](const Row& r) { return r.label == label; });
  }

  // Clicks the element a script returns, once the script finds it.
  bool click(const std::string& find, const json& args = json::array()) {
    json element;
    e2e::wait_until(
        [&] {
          element = driver_.execute(find, args);
          return element.is_object() && !element.contains("driverError");
        },
        LONG);
    return driver_.click(element);
  }
  bool click_in_row(const std::string& name, const std::string& selector) {
    return click(std::string(FIND_ROW) + "return row ? row.querySelector(arguments[1]) : null;",
                 json::array({name, selector}));
  }
  // An enabled button anywhere in the window reading exactly `text`.
  bool click_button(const std::string& text) {
    return click(R"JS(return [...document.querySelectorAll('button')]
      .find((b) => b.textContent.trim() === arguments[0] && !b.disabled) ?? null;)JS",
                 json::array({text}));
  }
  bool shows_button(const std::string& text) {
    return e2e::wait_until(
        [&] {
          return driver_.execute(R"JS(return [...document.querySelectorAll('button')]
            .some((b) => b.textContent.trim() === arguments[0]);)JS",
                                 json::array({text})) == json(true);
        },
        LONG);
  }

  void screenshot(const std::string& name) {
    fs::create_directories(ARTEFACTS);
    const fs::path file = ARTEFACTS / (name + ".png");
    fs::remove(file);
    EXPECT_TRUE(driver_.screenshot(file)) << name;
    EXPECT_GT(fs::exists(file) ? fs::file_size(file) : 0, 1000u) << name;
  }

  const Row& last() const { return last_; }
  // Every toast seen while waiting, for the failure messages.
  std::string toasts() const {
    std::string all;
    for (const auto& t : toasts_) all += " [" + t + "]";
    return all;
  }
  const std::string& error() const { return error_; }
  e2e::WebDriver& driver() { return driver_; }

 private:
  e2e::WebDriver driver_;
  Row last_;
  std::set<std::string> toasts_;
  std::string error_;
};

std::string describe(const InstallWindow& window) {
  const Row& r = window.last();
  return "state " + r.state + ", label \"" + r.label + "\", detail \"" + r.detail + "\", progress " +
         std::to_string(r.progress) + "; toasts:" + window.toasts();
}

void expect_bundles(const Mac& mac, bool present) {
  for (const char* bundle : {"Components/Pellin.component", "VST3/Pellin.vst3"}) {
    EXPECT_EQ(fs::exists(mac.plugin(bundle) / "Contents/Info.plist"), present) << bundle;
    if (!present) {
      EXPECT_FALSE(fs::exists(mac.plugin(bundle))) << bundle;
    }
  }
}

class InstallThroughService : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!private_loopback()) {
      ASSERT_FALSE(port_open(KELVO_SERVICE_PORT)) << "no private network, and the service's port is taken";
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
  }
};

// macOS 14: the install service is enabled through the permission dialog and approved in Login
// Items; PELLIN waits in the queue behind another product's install, downloads (at a throttled
// pace, so its progress is seen rising), installs through the helper and is removed with its data.
TEST_F(InstallThroughService, InstallAndRemoveWithTheHelper) {
  Mac mac("14.4");
  ASSERT_TRUE(mac.ready());
  InstallWindow window;
  ASSERT_TRUE(window.open()) << window.error();
  ASSERT_TRUE(window.wait_row("PELLIN", [](const Row& r) { return r.label == NOT_INSTALLED && r.action == INSTALL; }))
      << describe(window);
  window.screenshot("01-available");

  // Another product first: its install asks for the install service, which the user enables and
  // then approves in Login Items. Its helper request is held back, so it keeps the install lock;
  // its download is slowed so that the hold is in place before the request is due.
  ASSERT_TRUE(service_fault({{"route", "download"}, {"slowMs", 3000}}));
  ASSERT_TRUE(window.click_in_row("ONDRAIL", ".row-action"));
  ASSERT_TRUE(window.shows_button(ENABLE));
  window.screenshot("02-permission-dialog");
  ASSERT_TRUE(window.click_button(ENABLE));
  ASSERT_TRUE(window.shows_button(OPEN_SETTINGS));
  window.screenshot("03-awaiting-approval");
  ASSERT_TRUE(run({KELVO_LOGIN_ITEMS, "approve", std::string(DAEMON) + ".plist"}));
  ASSERT_TRUE(e2e::wait_until([&] { return mac.daemon_served(); }, LONG));
  mac.pause_install_service();
  ASSERT_TRUE(window.wait_detail("ONDRAIL", INSTALLING)) << describe(window);

  // PELLIN waits in the queue.
  ASSERT_TRUE(window.click_in_row("PELLIN", ".row-action"));
  ASSERT_TRUE(window.wait_row("PELLIN", [](const Row& r) { return r.label == QUEUED && r.detail == QUEUED; }))
      << describe(window);
  window.screenshot("04-queued");

  // Its download runs at a steady, slow pace; the helper is held back again before it is asked.
  ASSERT_TRUE(service_fault({{"route", "download"}, {"slowMs", 8000}}));
  mac.resume_install_service();
  ASSERT_TRUE(window.wait_label("ONDRAIL", "Installed")) << describe(window);
  ASSERT_TRUE(window.wait_detail("PELLIN", DOWNLOADING)) << describe(window);
  mac.pause_install_service();
  std::vector<double> progress{window.last().progress};
  window.screenshot("05-downloading");
  ASSERT_TRUE(window.wait_row("PELLIN", [&](const Row& r) {
    if (r.detail == DOWNLOADING && r.progress != progress.back()) progress.push_back(r.progress);
    return progress.size() >= 2 || r.detail != DOWNLOADING;
  })) << describe(window);
  ASSERT_GE(progress.size(), 2u) << describe(window);
  EXPECT_GE(progress.front(), 0.06);
  EXPECT_GT(progress.back(), progress.front());
  EXPECT_LE(progress.back(), 0.72);

  ASSERT_TRUE(window.wait_detail("PELLIN", INSTALLING)) << describe(window);
  EXPECT_EQ(window.last().label, "Updating");
  window.screenshot("06-installing");
  mac.resume_install_service();
  ASSERT_TRUE(window.wait_row("PELLIN", [](const Row& r) { return r.label == INSTALLED && r.state == "installed"; }))
      << describe(window);
  window.screenshot("07-installed");
  expect_bundles(mac, true);
  EXPECT_NE(mac.launchd_log().find(std::string("started ") + DAEMON), std::string::npos);

  // Remove, with the product's data.
  const fs::path data = mac.home() / "Library/Application Support/Kelvo Audio";
  write(data / "Pellin/Presets/Warm.preset", "preset");
  write(data / "Ondrail/Presets/Keep.preset", "preset");
  ASSERT_TRUE(window.click_in_row("PELLIN", ".row-menu"));
  ASSERT_TRUE(window.click(R"JS(return document.querySelector('.product-menu button.danger');)JS"));
  ASSERT_TRUE(window.shows_button(UNINSTALL));
  ASSERT_TRUE(window.click(R"JS(return document.querySelector('.confirm-dialog .toggle-row');)JS"));
  ASSERT_EQ(window.driver().execute("return document.querySelector('.confirm-dialog input[type=checkbox]').checked;"),
            json(true));
  window.screenshot("08-remove-dialog");
  mac.pause_install_service();
  ASSERT_TRUE(window.click(R"JS(return document.querySelector('.confirm-dialog .danger-action');)JS"));
  ASSERT_TRUE(window.wait_label("PELLIN", UNINSTALLING)) << describe(window);
  window.screenshot("09-uninstalling");
  mac.resume_install_service();
  ASSERT_TRUE(window.wait_row("PELLIN", [](const Row& r) { return r.label == NOT_INSTALLED && r.state == "available"; }))
      << describe(window);
  window.screenshot("10-removed");
  expect_bundles(mac, false);
  EXPECT_FALSE(fs::exists(data / "Pellin"));
  EXPECT_TRUE(fs::exists(data / "Ondrail/Presets/Keep.preset"));
}

class InstallThroughInstaller : public InstallThroughService {};

// macOS 12.6: no install service; the system's Installer opens on the package, shows its phase's
// text until the person installs, and the removal asks for the administrator's password.
TEST_F(InstallThroughInstaller, InstallWithTheSystemInstallerAndRemove) {
  Mac mac("12.6");
  ASSERT_TRUE(mac.ready());
  ASSERT_TRUE(mac.hold_installer());
  write(mac.answer_file("osascript"), R"({"administrator": true})");
  InstallWindow window;
  ASSERT_TRUE(window.open()) << window.error();
  ASSERT_TRUE(window.wait_row("PELLIN", [](const Row& r) { return r.action == INSTALL; })) << describe(window);

  ASSERT_TRUE(window.click_in_row("PELLIN", ".row-action"));
  ASSERT_TRUE(window.wait_detail("PELLIN", SYSTEM_INSTALLER)) << describe(window);
  window.screenshot("11-system-installer");
  EXPECT_FALSE(fs::exists(mac.plugin("Components/Pellin.component")));
  ASSERT_TRUE(mac.answer_installer(R"({"action": "install"})"));
  ASSERT_TRUE(window.wait_row("PELLIN", [](const Row& r) { return r.label == INSTALLED && r.state == "installed"; }))
      << describe(window);
  window.screenshot("12-system-installer-installed");
  expect_bundles(mac, true);
  EXPECT_EQ(mac.launchd_log().find("started "), std::string::npos);  // the helper had no part

  ASSERT_TRUE(window.click_in_row("PELLIN", ".row-menu"));
  ASSERT_TRUE(window.click(R"JS(return document.querySelector('.product-menu button.danger');)JS"));
  ASSERT_TRUE(window.click(R"JS(return document.querySelector('.confirm-dialog .danger-action');)JS"));
  ASSERT_TRUE(window.wait_row("PELLIN", [](const Row& r) { return r.label == NOT_INSTALLED && r.state == "available"; }))
      << describe(window);
  window.screenshot("13-administrator-removed");
  expect_bundles(mac, false);
}

}  // namespace
