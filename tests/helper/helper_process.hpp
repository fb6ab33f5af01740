// The real helper as its own process, started on demand by the launchd stand-in, against the real
// client (the native bridge in a signed stand-in of the application) in a temporary host root.
#pragma once

#include "support.hpp"

namespace helper_test {

inline constexpr const char* DAEMON_PLIST = "com.kelvoaudio.tesk.installer.plist";

class HelperProcess : public HostRoot {
 protected:
  void SetUp() override {
    HostRoot::SetUp();
    bundle_ = root_ / "Applications/Kelvo Tesk.app";
    client_ = bundle_ / "Contents/MacOS/kelvo-tesk";
    helper_ = bundle_ / "Contents/Resources/KelvoTeskInstallerHelper";
    log_ = root_ / "private/var/log/kelvo-launchd.log";
    // The property list first: the programs' signatures seal it.
    write_file(bundle_ / "Contents/Library/LaunchDaemons" / DAEMON_PLIST, read_file(KELVO_DAEMON_PLIST));
    place_program(KELVO_CLIENT_EXE, client_, "com.kelvoaudio.tesk");
    place_program(KELVO_HELPER_EXE, helper_, "com.kelvoaudio.tesk.installer");
  }
  void TearDown() override {
    if (launchd_) {
      launchd_->terminate();
      EXPECT_EQ(launchd_->wait(), 0);
      launchd_.reset();
    }
    HostRoot::TearDown();
  }
  void start_launchd() {
    launchd_.emplace(std::vector<std::string>{KELVO_LAUNCHD_EXE});
    ASSERT_TRUE(eventually([&] { return read_file(log_).find("ready") != std::string::npos; }));
  }
  // Registers and approves the daemon, and waits until its socket is served.
  void enable() {
    EXPECT_EQ(client("enable").code, 4);
    ASSERT_EQ(run({KELVO_LOGIN_ITEMS_EXE, "approve", DAEMON_PLIST}).status, 0);
    ASSERT_TRUE(eventually([&] { return fs::exists(root_ / "private/var/run/xpc/com.kelvoaudio.tesk.installer"); }));
  }
  struct Answer {
    int code;
    std::string text;
  };
  Answer client(const std::string& a, const std::string& b = {}, const std::string& c = {}, const std::string& d = {},
                const std::string& e = {}, const std::string& f = {}) {
    return client_at(client_, {a, b, c, d, e, f});
  }
  static std::vector<std::string> client_argv(const fs::path& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv{program.string()};
    for (auto& x : args)
      if (!x.empty()) argv.push_back(x);
    return argv;
  }
  static Answer parse_answer(const std::string& output) {
    auto tab = output.find('\t');
    if (tab == std::string::npos) return {-100, output};
    std::string text = output.substr(tab + 1);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return {std::stoi(output.substr(0, tab)), text};
  }
  static Answer client_at(const fs::path& program, std::vector<std::string> args) {
    return parse_answer(run(client_argv(program, args)).output);
  }
  fs::path plugin(const std::string& name) { return root_ / "Library/Audio/Plug-Ins" / name; }

  fs::path bundle_, client_;
  fs::path helper_;
  fs::path log_;
  std::optional<Process> launchd_;
};

}  // namespace helper_test
