// Test support for the helper and the install service: a temporary host root laid out like a Mac
// (system version, stand-in tools, trusted anchor, application bundle), and child processes.
#pragma once

#include "host/codesign/codesign.hpp"
#include "host/flatpkg/flatpkg.hpp"
#include "product_package.hpp"
#include "runtime/process.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace helper_test {

namespace fs = std::filesystem;

inline const fs::path SIGNING = KELVO_SIGNING_DIR;
inline const std::string TEAM = KELVO_TEAM_ID;

// The prefix that runs a command as the local user `nobody`, whose attacks the tests try.
inline const std::vector<std::string> AS_NOBODY{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                                "--clear-groups"};

inline pkgfixture::FixtureIdentity identity(const std::string& name) {
  return {SIGNING / (name + ".pem"), SIGNING / (name + ".key")};
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// Waits for a condition, polling; false when it did not come true in time.
template <typename F>
bool eventually(F condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

// A child process with its standard input and output on pipes.
class Process {
 public:
  explicit Process(std::vector<std::string> argv) {
    const std::string program = argv.front();
    argv.erase(argv.begin());
    auto started = runtime::Child::start(program, argv, {.pipe_input = true, .pipe_output = true});
    if (started) child_.emplace(std::move(*started));
  }

  void close_stdin() {
    if (child_) child_->close_input();
  }
  // Reads one line of output (without its newline); empty on end of output or after the limit.
  std::string read_line(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    return child_ ? child_->read_line(limit) : std::string();
  }
  // Waits for the end; the exit status, or 128 + signal.
  int wait() {
    if (!child_) return -1;
    const auto end = child_->wait();
    return end.status >= 0 ? end.status : 128 + end.signal;
  }
  void terminate() {
    if (child_) child_->terminate();
  }
  pid_t pid() const { return child_ ? child_->pid() : 0; }

 private:
  std::optional<runtime::Child> child_;  // killed and reaped when the object goes, if still running
};

// Runs a program to its end: its exit status and output.
struct Finished {
  int status;
  std::string output;
};
inline Finished run(std::vector<std::string> argv) {
  Process p(std::move(argv));
  p.close_stdin();
  std::string output, line;
  for (;;) {
    std::string chunk = p.read_line();
    if (chunk.empty()) break;
    output += chunk + "\n";
  }
  return {p.wait(), output};
}

#ifdef KELVO_LAUNCHD_EXE
// The launchd stand-in for as long as the object lives. It alone writes the registry: registering and
// approving a daemon need it running.
class LaunchdStandin {
 public:
  LaunchdStandin() : process_(std::vector<std::string>{KELVO_LAUNCHD_EXE}) {
    const fs::path registry = fs::path(std::getenv("KELVO_HOST_ROOT")) / "private/var/run/xpc" /
                              "com.apple.backgroundtaskmanagement";
    EXPECT_TRUE(eventually([&] { return fs::exists(registry); })) << "the launchd stand-in serves no registry";
  }
  ~LaunchdStandin() {
    process_.terminate();
    EXPECT_EQ(process_.wait(), 0);
  }

 private:
  Process process_;
};
#endif

// A temporary Mac: host root with HOME inside, the stand-in tools, the trusted anchor and a system
// version. The root's path stays short, since it carries the service sockets.
class HostRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = "/tmp/kh-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    home_ = root_ / "Users/tester";
    fs::create_directories(home_);
    for (const char* dir : {"private/tmp", "private/var/folders", "Volumes"}) fs::create_directories(root_ / dir);
    fs::create_symlink("private/tmp", root_ / "tmp");
    saved_ = {save("KELVO_HOST_ROOT"), save("HOME"), save("XDG_CONFIG_HOME"), save("XDG_DATA_HOME")};
    ::setenv("KELVO_HOST_ROOT", root_.c_str(), 1);
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_ / ".config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_ / ".local/share").c_str(), 1);
    ASSERT_EQ(run({KELVO_STANDIN_EXE, "link", root_.string()}).status, 0);
    fs::create_directories(root_ / "System/Library/Keychains");
    fs::copy_file(SIGNING / "anchor.pem", root_ / "System/Library/Keychains/anchors.pem");
    set_version("13.4.1");
  }
  void TearDown() override {
    const char* names[] = {"KELVO_HOST_ROOT", "HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"};
    for (std::size_t i = 0; i < 4; ++i) {
      if (saved_[i]) ::setenv(names[i], saved_[i]->c_str(), 1);
      else ::unsetenv(names[i]);
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  void set_version(const std::string& version) {
    write_file(root_ / "System/Library/CoreServices/SystemVersion.plist",
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
               "<key>ProductName</key><string>macOS</string><key>ProductVersion</key><string>" +
                   version + "</string></dict></plist>\n");
  }
  // A product package at a path under the root.
  fs::path make_package(const std::string& relative, const std::string& bundle,
                        const std::optional<std::string>& signer = "installer", const std::string& version = "1.2.0") {
    std::optional<pkgfixture::FixtureIdentity> id;
    if (signer) id = identity(*signer);
    auto bytes = pkgfixture::build_product_package(bundle, version, id);
    EXPECT_TRUE(bytes.has_value());
    fs::path path = root_ / relative;
    write_file(path, bytes.value_or(""));
    return path;
  }
  // Copies a program to a path and signs it (or leaves it unsigned without an identity).
  static void place_program(const fs::path& from, const fs::path& to, const std::optional<std::string>& identifier,
                            const std::string& signer = "application") {
    fs::create_directories(to.parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    if (identifier) {
      auto signed_ok = host::codesign::sign_executable(to, *identifier, SIGNING / (signer + ".pem"),
                                                       SIGNING / (signer + ".key"));
      ASSERT_TRUE(signed_ok.has_value()) << signed_ok.error();
    }
  }

  fs::path root_, home_;

 private:
  static std::optional<std::string> save(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::vector<std::optional<std::string>> saved_;
};

}  // namespace helper_test
