// The helper against a hostile local client that plays with who sends a message and with the
// helper's resources: the real signed helper, the real client (the native bridge in a signed
// stand-in of the application) and an attacking program. Each attack gets no answer, changes
// nothing on disk, and the application is answered in the same test.
#include "support.hpp"

#include <sys/resource.h>

#include <set>

namespace {

using namespace helper_test;

constexpr const char* PLIST = "com.kelvoaudio.tesk.installer.plist";

class AttackSender : public HostRoot {
 protected:
  void SetUp() override {
    HostRoot::SetUp();
    // Attackers that run as nobody must reach the socket and their own programs.
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    const fs::path bundle = root_ / "Applications/Kelvo Tesk.app";
    client_ = bundle / "Contents/MacOS/kelvo-tesk";
    helper_ = bundle / "Contents/Resources/KelvoTeskInstallerHelper";
    // The property list first: the programs' signatures seal it.
    write_file(bundle / "Contents/Library/LaunchDaemons" / PLIST, read_file(KELVO_DAEMON_PLIST));
    place_program(KELVO_CLIENT_EXE, client_, "com.kelvoaudio.tesk");
    place_program(KELVO_HELPER_EXE, helper_, "com.kelvoaudio.tesk.installer");
    // The attacking program unsigned, and signed as the application (what a process that once ran
    // the application looks like to a check made at the wrong moment).
    attacker_ = root_ / "Applications/Plain.app/Contents/MacOS/plain";
    signed_attacker_ = root_ / "Applications/Flood.app/Contents/MacOS/kelvo-tesk";
    place_program(KELVO_ATTACK_EXE, attacker_, std::nullopt);
    place_program(KELVO_ATTACK_EXE, signed_attacker_, "com.kelvoaudio.tesk");
    quilem_ = root_ / "Library/Audio/Plug-Ins/VST3/Quilem.vst3";
    fs::create_directories(quilem_);
    // Registered and approved, as the application leaves it (through launchd, which writes the
    // registry).
    LaunchdStandin launchd;
    EXPECT_EQ(run({client_.string(), "enable"}).output, "4\t\n");
    ASSERT_EQ(run({KELVO_LOGIN_ITEMS_EXE, "approve", PLIST}).status, 0);
  }
  void TearDown() override {
    helper_process_.reset();
    if (launchd_) {
      launchd_->terminate();
      EXPECT_EQ(launchd_->wait(), 0);
      launchd_.reset();
    }
    HostRoot::TearDown();
  }
  fs::path socket() const { return root_ / "private/var/run/xpc/com.kelvoaudio.tesk.installer"; }
  // The helper started by hand (it binds its socket itself).
  void start_helper() {
    helper_process_.emplace(std::vector<std::string>{helper_.string()});
    ASSERT_TRUE(eventually([&] { return fs::exists(socket()); }));
  }
  // The helper started by the launchd stand-in on the first connection.
  void start_launchd() {
    launchd_.emplace(std::vector<std::string>{KELVO_LAUNCHD_EXE});
    const fs::path log = root_ / "private/var/log/kelvo-launchd.log";
    ASSERT_TRUE(eventually([&] { return read_file(log).find("ready") != std::string::npos; }));
    ASSERT_TRUE(eventually([&] { return fs::exists(socket()); }));
  }
  // The application asks for a removal that changes nothing; its answer within the limit, or
  // "no answer".
  std::string genuine_request(std::chrono::seconds limit = std::chrono::seconds(20)) {
    Process p(std::vector<std::string>{client_.string(), "uninstall", "Ondrail", "0"});
    p.close_stdin();
    std::string line = p.read_line(limit);
    return line.empty() ? "no answer" : line;
  }
  void expect_nothing_removed() { EXPECT_TRUE(fs::is_directory(quilem_)); }
  std::size_t helper_memory_kib() const {
    std::ifstream status("/proc/" + std::to_string(helper_process_->pid()) + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
    return 0;
  }

  fs::path client_, helper_, attacker_, signed_attacker_;
  fs::path quilem_;
  std::optional<Process> helper_process_;
  std::optional<Process> launchd_;
};

// Connect, fork: the parent exec's the application while the child sends a removal on the shared
// connection. The application (the exec'd parent) is served on its own connection meanwhile.
TEST_F(AttackSender, AChildSharingTheApplicationsConnectionIsNotServed) {
  auto attack = [&](const char* name) {
    Process p(std::vector<std::string>{attacker_.string(), "fork-exec", client_.string()});
    std::set<std::string> lines{p.read_line(std::chrono::seconds(20)), p.read_line(std::chrono::seconds(20))};
    p.close_stdin();
    p.wait();
    EXPECT_TRUE(lines.contains("held")) << name;  // the exec'd application was served
    EXPECT_FALSE(lines.contains("replied")) << name;
    EXPECT_TRUE(lines.contains("closed") || lines.contains("silent")) << name;
  };
  // The connection starts the helper: the check of the connecting process comes after the exec.
  start_launchd();
  attack("started by the connection");
  expect_nothing_removed();
  EXPECT_EQ(genuine_request(), "0\t");
  // The helper warm, racing the exec.
  for (int i = 0; i < 50; ++i) attack("warm");
  expect_nothing_removed();
  // The helper busy with another client's installation while the attacker connects.
  const fs::path package = make_package("Volumes/Pellin/Pellin.pkg", "Pellin");
  for (int i = 0; i < 5; ++i) {
    Process install(std::vector<std::string>{client_.string(), "install", "Pellin", package.string(), "1", "0", "0"});
    install.close_stdin();
    attack("busy");
    EXPECT_EQ(install.read_line(), "0\t");
  }
  expect_nothing_removed();
  EXPECT_EQ(genuine_request(), "0\t");
}

// A message written by another program just before the process exec's the application: the
// process runs the application by the time the helper looks, but the message was not its.
TEST_F(AttackSender, AMessageWrittenBeforeExecingTheApplicationIsNotDelivered) {
  start_launchd();  // the connection starts the helper, which judges the process after the exec
  Process attacker(std::vector<std::string>{attacker_.string(), "send-exec", client_.string()});
  EXPECT_EQ(attacker.read_line(), "held");  // the exec'd application is served on its own connection
  EXPECT_EQ(genuine_request(), "0\t");
  attacker.close_stdin();
  EXPECT_EQ(attacker.wait(), 0);
  expect_nothing_removed();
}

// Served once as the application, then exec'ing an unsigned program that keeps the connection.
TEST_F(AttackSender, AProcessThatExecsAnotherProgramIsJudgedAgain) {
  start_helper();
  Finished r = run({signed_attacker_.string(), "admitted-exec", attacker_.string()});
  EXPECT_EQ(r.output, "closed\n");  // admitted first (else "not admitted"), then refused
  expect_nothing_removed();
  EXPECT_EQ(genuine_request(), "0\t");
}

// A client that leaves its replies unread is dropped instead of blocking the helper.
TEST_F(AttackSender, UnreadRepliesEndTheConnectionNotTheService) {
  start_helper();
  Process flood(std::vector<std::string>{signed_attacker_.string(), "--as-nobody", "unread", "617"});
  EXPECT_EQ(flood.read_line(), "sent");
  EXPECT_EQ(genuine_request(), "0\t");
  EXPECT_EQ(flood.read_line(std::chrono::seconds(70)), "dropped");
  expect_nothing_removed();
}

// Frames begun and never finished, on as many connections as the helper lets one user open.
TEST_F(AttackSender, UnfinishedFramesHoldNeitherMemoryNorConnections) {
  start_helper();
  const std::size_t idle = helper_memory_kib();
  Process flood(std::vector<std::string>{signed_attacker_.string(), "--as-nobody", "unfinished", "300"});
  const std::string holding = flood.read_line();
  ASSERT_EQ(holding.rfind("holding ", 0), 0u) << holding;
  const std::string held = holding.substr(8);
  EXPECT_EQ(genuine_request(), "0\t");
  // One user's connections together hold at most a few frames' worth.
  EXPECT_LT(helper_memory_kib(), idle + 40 * 1024);
  // Each unfinished frame runs out of time and its connection is closed.
  EXPECT_EQ(flood.read_line(std::chrono::seconds(70)), "closed " + held + " of " + held);
  expect_nothing_removed();
}

// Descriptors short: the helper runs with a small descriptor limit while one user opens a thousand
// connections and keeps them.
TEST_F(AttackSender, ConnectionsOfOneUserLeaveRoomForTheApplication) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  start_helper();  // inherits the limit
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  Process flood(std::vector<std::string>{signed_attacker_.string(), "--as-nobody", "connections", "1000"});
  const std::string holding = flood.read_line();
  ASSERT_EQ(holding.rfind("holding ", 0), 0u) << holding;
  EXPECT_EQ(genuine_request(), "0\t");
  EXPECT_EQ(genuine_request(), "0\t");
  flood.close_stdin();
  EXPECT_EQ(flood.wait(), 0);
  expect_nothing_removed();
}

// The application started through a symbolic link to its program is the application.
TEST_F(AttackSender, TheApplicationStartedThroughALinkIsServed) {
  start_helper();
  const fs::path link = root_ / "usr/local/bin/kelvo-tesk";
  fs::create_directories(link.parent_path());
  fs::create_symlink(client_, link);
  Finished r = run({link.string(), "uninstall", "Quilem", "0"});
  EXPECT_EQ(r.output, "0\t\n");
  EXPECT_FALSE(fs::exists(quilem_));
}

}  // namespace
