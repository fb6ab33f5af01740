// Test support for the helper and the install service: a temporary host root laid out like a Mac
// (system version, stand-in tools, trusted anchor, application bundle), and child processes.
#pragma once

#include "host/codesign/codesign.hpp"
#include "host/flatpkg/flatpkg.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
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

extern char** environ;

namespace helper_test {

namespace fs = std::filesystem;

inline const fs::path SIGNING = KELVO_SIGNING_DIR;
inline const std::string TEAM = KELVO_TEAM_ID;

inline host::flatpkg::FixtureIdentity identity(const std::string& name) {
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
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    close_stdin();
    if (stdout_ >= 0) ::close(stdout_);
  }

  void close_stdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  // Reads one line of output (without its newline); empty on end of output or after the limit.
  std::string read_line(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      ssize_t n = ::read(stdout_, chunk, sizeof chunk);
      if (n <= 0) {
        std::string rest = std::move(buffer_);
        buffer_.clear();
        return rest;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Waits for the end; the exit status, or 128 + signal.
  int wait() {
    if (!status_) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return *status_;
  }
  void terminate() {
    if (pid_ > 0 && !status_) ::kill(pid_, SIGTERM);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string buffer_;
  std::optional<int> status_;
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
    std::optional<host::flatpkg::FixtureIdentity> id;
    if (signer) id = identity(*signer);
    auto bytes = host::flatpkg::build_product_package(bundle, version, id);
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
