// A temporary Mac for the pipelines' process-level tests: the host root of the helper tests (stand-in
// tools, trusted anchor, system version), the application bundle holding the signed pipeline
// client, the real signed helper and its daemon property list, the launchd stand-in, and the
// maker's service stand-in in this process. The client runs one operation and reports its events
// and its answer.
#pragma once

#include "helper/support.hpp"
#include "service/harness.hpp"

#include "catalog/paths.hpp"
#include "catalog/product_list.hpp"
#include "catalog/settings.hpp"
#include "host/services/services.hpp"

#include <nlohmann/json.hpp>

#include <openssl/sha.h>
#include <sys/stat.h>

namespace pipeline_test {

namespace fs = std::filesystem;
using helper_test::read_file;
using helper_test::write_file;
using json = nlohmann::ordered_json;

inline constexpr const char* DAEMON_PLIST = "com.kelvoaudio.tesk.installer.plist";

// What one run of the client reported.
struct Outcome {
  std::vector<json> events;  // payloads of "tesk-operation", in order
  std::optional<json> answer;
  std::optional<std::string> rejected;

  std::vector<std::string> phases() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e["phase"]);
    return out;
  }
  // The phases without the repeated "downloading" events.
  std::vector<std::string> distinct_phases() const {
    auto all = phases();
    all.erase(std::unique(all.begin(), all.end()), all.end());
    return all;
  }
  std::string error() const { return rejected.value_or("<no rejection>"); }
};

class Mac : public helper_test::HostRoot {
 protected:
  void SetUp() override {
    HostRoot::SetUp();
    if (HasFatalFailure()) return;
    if (const char* old = std::getenv("TMPDIR")) saved_tmpdir_ = old;
    temporary_ = root_ / "private/var/folders/kt/T";
    fs::create_directories(temporary_);
    ::setenv("TMPDIR", temporary_.c_str(), 1);
    bundle_ = root_ / "Applications/Kelvo Tesk.app";
    client_ = bundle_ / "Contents/MacOS/kelvo-tesk";
    // The property list first: the programs' signatures seal it.
    write_file(bundle_ / "Contents/Library/LaunchDaemons" / DAEMON_PLIST, read_file(KELVO_DAEMON_PLIST));
    place_program(KELVO_PIPELINE_CLIENT_EXE, client_, "com.kelvoaudio.tesk");
    place_program(KELVO_HELPER_EXE, bundle_ / "Contents/Resources/KelvoTeskInstallerHelper",
                  "com.kelvoaudio.tesk.installer");
    start_service(KELVO_IMAGES_DIR);
  }
  void TearDown() override {
    if (launchd_) {
      launchd_->terminate();
      EXPECT_EQ(launchd_->wait(), 0);
      launchd_.reset();
    }
    service_.reset();
    if (saved_tmpdir_) ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
    else ::unsetenv("TMPDIR");
    HostRoot::TearDown();
  }

  // The service stand-in serving the products' disk images listed in `images`/images.json.
  void start_service(const fs::path& images) {
    service_.reset();
    auto options = testing_service::standin_options();
    options.images = images;
    service_ = std::make_unique<standin::Service>(options);
  }
  // Serves `image` (one of the broken fixture images) as the product's installer: the catalogue
  // then names its file, size and digest, so it downloads and verifies like any other.
  void serve_image(const std::string& product_id, const fs::path& image) {
    const fs::path folder = root_ / "private/var/served-images";
    fs::create_directories(folder);
    json list = json::parse(read_file(fs::path(KELVO_IMAGES_DIR) / "images.json"));
    for (auto& entry : list["images"]) {
      fs::path source = fs::path(KELVO_IMAGES_DIR) / entry["filename"].get<std::string>();
      if (entry["productId"] == product_id) {
        source = image;
        const std::string bytes = read_file(image);
        unsigned char digest[SHA256_DIGEST_LENGTH];
        SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
        std::string hex;
        for (unsigned char b : digest) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
        entry["filename"] = image.filename().string();
        entry["size"] = bytes.size();
        entry["sha256"] = hex;
      }
      fs::copy_file(source, folder / entry["filename"].get<std::string>(), fs::copy_options::overwrite_existing);
    }
    write_file(folder / "images.json", list.dump());
    start_service(folder);
  }

  // The install service registered, approved and served by the launchd stand-in, started with this
  // process's environment and `starter_environment` ("NAME=value") on top.
  void enable_service(const std::vector<std::string>& starter_environment = {}) {
    std::vector<std::string> argv{"/usr/bin/env"};
    argv.insert(argv.end(), starter_environment.begin(), starter_environment.end());
    argv.push_back(KELVO_LAUNCHD_EXE);
    launchd_.emplace(argv);
    const fs::path log = root_ / "private/var/log/kelvo-launchd.log";
    ASSERT_TRUE(helper_test::eventually([&] { return read_file(log).find("ready") != std::string::npos; }));
    register_daemon();
    ASSERT_TRUE(host::services::set_approved(DAEMON_PLIST, true).has_value());
    ASSERT_TRUE(helper_test::eventually(
        [&] { return fs::exists(root_ / "private/var/run/xpc/com.kelvoaudio.tesk.installer"); }));
  }

  // The daemon registered by the application (the signed client in the bundle), through the launchd
  // stand-in, which is started for it when it does not run yet.
  void register_daemon() {
    if (!launchd_) {
      launchd_.emplace(std::vector<std::string>{KELVO_LAUNCHD_EXE});
      ASSERT_TRUE(helper_test::eventually(
          [&] { return fs::exists(root_ / "private/var/run/xpc/com.apple.backgroundtaskmanagement"); }));
    }
    (void)run_client({"register"});
  }

  void save_settings(bool vst3, bool au, std::optional<std::string> custom = std::nullopt) {
    app::TeskSettings s;
    s.installVst3 = vst3;
    s.installAudioUnit = au;
    s.customVst3Enabled = custom.has_value();
    s.customVst3Directory = custom.value_or("");
    // Written as a file rather than through the save, which refuses a record without any format.
    auto text = app::write_settings(s);
    auto file = paths::settings_file();
    ASSERT_TRUE(text.has_value() && file.has_value());
    write_file(*file, *text);
    ASSERT_EQ(app::load_settings(), s);
  }

  // The service's catalogue in the cache, as the product list leaves it; `edit` may change it first.
  void cache_catalogue(const std::function<void(json&)>& edit = {}) {
    json catalogue = service_->catalog();
    if (edit) edit(catalogue);
    auto path = paths::catalog_cache_file();
    ASSERT_TRUE(path.has_value());
    write_file(*path, catalogue.dump());
    if (!edit) {
      ASSERT_TRUE(catalog::cached().has_value());
    }
  }
  static json& product_in(json& catalogue, const std::string& id) {
    for (auto& p : catalogue["products"]) {
      if (p["id"] == id) return p;
    }
    throw std::runtime_error("no product " + id);
  }

  // Runs the client to its end.
  Outcome run_client(std::vector<std::string> args) {
    std::vector<std::string> argv{client_.string(), service_->base_url()};
    argv.insert(argv.end(), args.begin(), args.end());
    helper_test::Process p(std::move(argv));
    p.close_stdin();
    Outcome outcome;
    for (;;) {
      std::string line = p.read_line(std::chrono::seconds(120));
      if (line.empty()) break;
      const auto tab = line.find('\t');
      const std::string kind = line.substr(0, tab), text = line.substr(tab + 1);
      if (kind == "event") outcome.events.push_back(json::parse(text));
      else if (kind == "answer") outcome.answer = json::parse(text);
      else if (kind == "rejected") outcome.rejected = text;
    }
    EXPECT_EQ(p.wait(), 0);
    return outcome;
  }
  // The client running one operation in the background.
  helper_test::Process start_client(std::vector<std::string> args) {
    std::vector<std::string> argv{client_.string(), service_->base_url()};
    argv.insert(argv.end(), args.begin(), args.end());
    helper_test::Process p(std::move(argv));
    p.close_stdin();
    return p;
  }
  // The answer line of a client started in the background ("answer\t..." or "rejected\t...").
  static std::string final_line(helper_test::Process& p) {
    std::string last;
    for (std::string line; !(line = p.read_line(std::chrono::seconds(120))).empty();) {
      if (!line.starts_with("event\t")) last = line;
    }
    p.wait();
    return last;
  }
  // Whether the process no longer runs (gone, or a zombie waiting for a parent that never reaps it).
  static bool ended(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return stat.empty() || close == std::string::npos || stat.substr(close + 2, 1) == "Z";
  }
  Outcome install(const std::string& id) { return run_client({"install", id}); }
  Outcome uninstall(const std::string& id, bool everything = false) {
    return run_client({"uninstall", id, everything ? "1" : "0"});
  }

  // Replaces a stand-in tool by a script that runs `before` (a shell fragment that sees the tool's
  // arguments) and then the stand-in itself; the script is the test's own, the tool stays real.
  void wrap_tool(const std::string& macos_path, const std::string& before) {
    const fs::path tool = root_ / macos_path.substr(1);
    fs::remove(tool);
    write_file(tool, "#!/bin/sh\n" + before + "\nexec '" + std::string(KELVO_STANDIN_EXE) + "' " +
                         tool.filename().string() + " \"$@\"\n");
    fs::permissions(tool, fs::perms::owner_all);
  }

  // What the user does in the Installer application: {"action": "install"}, with "choices" naming
  // only some, or {"action": "cancel"}.
  void answer_installer(const json& answer) {
    write_file(root_ / "private/var/db/kelvo-standin/installer-answers.json", answer.dump());
  }
  // Whether the user gives the administrator password ("approve") or cancels the dialog.
  void answer_osascript(const std::string& action) {
    write_file(root_ / "private/var/db/kelvo-standin/osascript-answers.json",
               json{{"administrator", action == "approve"}}.dump());
  }

  fs::path plugins(const std::string& relative = {}) const { return root_ / "Library/Audio/Plug-Ins" / relative; }
  // The record of the disk images this user has attached (the hdiutil stand-in's, private to the user).
  fs::path mount_record() const {
    return root_ / ("private/var/db/kelvo-standin/hdiutil-" + std::to_string(::geteuid())) / "mounts.json";
  }
  fs::path data_root() const { return home_ / "Library/Application Support/Kelvo Audio"; }
  fs::path downloads() const { return data_root() / "Tesk/Downloads"; }
  static std::vector<fs::path> entries(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
    return out;
  }
  // Nothing of an install is left behind: no mount point, no temporary folder, no installer file.
  void expect_nothing_left() {
    EXPECT_TRUE(entries(root_ / "Volumes").empty()) << "mount point left";
    EXPECT_TRUE(entries(temporary_).empty()) << "temporary folder left";
    EXPECT_TRUE(entries(downloads()).empty()) << "installer file left";
  }

  fs::path bundle_, client_, temporary_;
  std::unique_ptr<standin::Service> service_;
  std::optional<helper_test::Process> launchd_;

 private:
  std::optional<std::string> saved_tmpdir_;
};

}  // namespace pipeline_test
