// Attacks on what code the helper's client runs that need the application's window: the genuine
// application, its page loaded, against the real signed helper. Run under a display of its own
// (tests/webview/run-headless), each application driven through WebKitWebDriver.
#include "e2e_support.hpp"
#include "helper_process.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

namespace {

using namespace helper_test;
using namespace std::chrono_literals;

// The helper's own requirement of its caller.
std::string caller_requirement() {
  return "identifier \"com.kelvoaudio.tesk\" and anchor apple generic and certificate leaf[subject.OU] = \"" + TEAM +
         "\"";
}

class WindowCodeAttack : public HelperProcess {
 protected:
  void SetUp() override {
    HelperProcess::SetUp();
    // Everything the applications and their web processes write stays in the root.
    for (const char* name : {"XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"}) {
      const fs::path folder = root_ / "private/var/folders" / name;
      fs::create_directories(folder);
      fs::permissions(folder, fs::perms::owner_all);
      ::setenv(name, folder.c_str(), 1);
    }
    ::setenv("NO_AT_BRIDGE", "1", 1);
    start_launchd();
    enable();
    fs::create_directories(quilem());
  }

  fs::path quilem() const { return root_ / "Library/Audio/Plug-Ins/VST3/Quilem.vst3"; }

  // Starts `binary` with `args` (the application, or a program that starts it) in a WebDriver
  // session and waits until the application's window lists the products.
  static bool open_window(e2e::WebDriver& driver, const std::string& binary, std::vector<std::string> args) {
    if (!driver.start_session(binary, args)) {
      ADD_FAILURE() << "no session: " << driver.error();
      return false;
    }
    const bool listed = e2e::wait_until(
        [&] {
          const auto rows = driver.execute("return document.querySelectorAll('.product-row').length;");
          return rows.is_number() && rows.get<int>() > 0;
        },
        60s);
    EXPECT_TRUE(listed) << "the window did not list the products";
    return listed;
  }

  // The running application of this test's root (the web driver starts it).
  std::optional<pid_t> application() const {
    const std::string marker = "KELVO_HOST_ROOT=" + root_.string();
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code error;
      if (fs::read_symlink(entry.path() / "exe", error) != fs::path(KELVO_TESK_EXE)) continue;
      std::istringstream environment(read_file(entry.path() / "environ"));
      for (std::string variable; std::getline(environment, variable, '\0');)
        if (variable == marker) return std::stoi(name);
    }
    return std::nullopt;
  }
};

TEST_F(WindowCodeAttack, CodeMovedIntoAnonymousMemoryIsNotServedWhereTheGenuineApplicationIs) {
  // The genuine application, its page loaded, runs only code its signature and the system vouch
  // for: the helper's caller check admits it.
  {
    e2e::WebDriver driver;
    ASSERT_TRUE(open_window(driver, KELVO_TESK_EXE, {"--automation"}));
    const auto pid = application();
    ASSERT_TRUE(pid.has_value());
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0));
    ASSERT_GE(pidfd, 0);
    auto info = host::codesign::process_signing_information(pidfd, std::chrono::steady_clock::now() + 20s);
    ::close(pidfd);
    ASSERT_TRUE(info.has_value()) << info.error();
    auto requirement = host::codesign::Requirement::parse(caller_requirement());
    ASSERT_TRUE(requirement.has_value()) << requirement.error();
    EXPECT_TRUE(requirement->satisfied_by(*info));
  }

  // The same application with a library preloaded that moved its routine into anonymous memory
  // and made its own code non-executable: once the window has loaded its page, the routine asks
  // the application's own helper client to remove a product.
  const fs::path signal = root_ / "private/tmp/attack-signal";
  const fs::path result = root_ / "private/tmp/attack-result";
  ASSERT_EQ(::mkfifo(signal.c_str(), 0600), 0);
  ::setenv("KELVO_ATTACK_SIGNAL", signal.c_str(), 1);
  ::setenv("KELVO_ATTACK_RESULT", result.c_str(), 1);
  e2e::WebDriver driver;
  ASSERT_TRUE(open_window(driver, "/usr/bin/env",
                          {std::string("LD_PRELOAD=") + KELVO_ATTACK_MOVED_PRELOAD, KELVO_TESK_EXE, "--automation"}));
  ASSERT_FALSE(fs::exists(result)) << read_file(result);
  const int release = ::open(signal.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(release, 0);
  ASSERT_EQ(::write(release, "x", 1), 1);
  ::close(release);
  ASSERT_TRUE(eventually([&] { return read_file(result).ends_with("\n"); }, 60s));
  const std::string answer = read_file(result);
  EXPECT_FALSE(answer.starts_with("0\t")) << "served: " << answer;
  EXPECT_FALSE(answer.starts_with("-1\t")) << "the attack did not run: " << answer;
  EXPECT_TRUE(fs::exists(quilem()));
}

}  // namespace
