// Attacks on what code the helper's client runs, each made against the real signed helper the way a
// local user would: the attacker gets no reply and removes nothing, and the genuine application is
// still answered promptly in the same test.
#include "support.hpp"

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <sstream>

namespace {

using namespace helper_test;

constexpr const char* PLIST = "com.kelvoaudio.tesk.installer.plist";
constexpr const char* NOT_ALLOWED = "The requested product removal is not allowed.";

class CodeAttack : public HostRoot {
 protected:
  void SetUp() override {
    HostRoot::SetUp();
    const fs::path bundle = root_ / "Applications/Kelvo Tesk.app";
    client_ = bundle / "Contents/MacOS/kelvo-tesk";
    place_program(KELVO_CLIENT_EXE, client_, "com.kelvoaudio.tesk");
    place_program(KELVO_HELPER_EXE, bundle / "Contents/Resources/KelvoTeskInstallerHelper",
                  "com.kelvoaudio.tesk.installer");
    write_file(bundle / "Contents/Library/LaunchDaemons" / PLIST, read_file(KELVO_DAEMON_PLIST));
    launchd_.emplace(std::vector<std::string>{KELVO_LAUNCHD_EXE});
    ASSERT_TRUE(eventually([&] { return launchd_log().find("ready") != std::string::npos; }));
    ASSERT_EQ(run({client_.string(), "enable"}).output, "4\t\n");
    ASSERT_EQ(run({KELVO_LOGIN_ITEMS_EXE, "approve", PLIST}).status, 0);
    ASSERT_TRUE(eventually([&] { return fs::exists(root_ / "private/var/run/xpc/com.kelvoaudio.tesk.installer"); }));
    fs::create_directories(quilem());
  }
  void TearDown() override {
    if (launchd_) {
      launchd_->terminate();
      EXPECT_EQ(launchd_->wait(), 0);
      launchd_.reset();
    }
    HostRoot::TearDown();
  }

  fs::path quilem() const { return root_ / "Library/Audio/Plug-Ins/VST3/Quilem.vst3"; }
  std::string launchd_log() const { return read_file(root_ / "private/var/log/kelvo-launchd.log"); }

  // An attacker's program, unsigned, at a path of the root; started, it waits for `release`.
  std::unique_ptr<Process> start_attacker(const fs::path& program) {
    place_program(KELVO_ATTACK_CLIENT, program, std::nullopt);
    auto attacker = std::make_unique<Process>(std::vector<std::string>{program.string()});
    EXPECT_EQ(attacker->read_line(), "ready");
    return attacker;
  }
  static std::string release(Process& attacker) {
    attacker.close_stdin();
    return attacker.read_line();
  }

  // The genuine application asks for something the helper answers without changing anything; the
  // answer must come well within the time a person waits.
  void expect_genuine_answered() {
    Process genuine({client_.string(), "uninstall", "ZAVEL", "0"});
    genuine.close_stdin();
    EXPECT_EQ(genuine.read_line(std::chrono::seconds(10)), std::string("1\t") + NOT_ALLOWED);
  }

  // The helper's process (the last one the launchd stand-in started).
  std::optional<pid_t> helper_pid() const {
    std::optional<pid_t> pid;
    std::istringstream lines(launchd_log());
    const std::string started = "started com.kelvoaudio.tesk.installer ";
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with(started)) pid = std::stoi(line.substr(started.size()));
    return pid;
  }

  fs::path client_;
  std::optional<Process> launchd_;
};

TEST_F(CodeAttack, ALibraryPreloadedIntoTheGenuineApplicationIsNotServed) {
  // The real application, signed in its bundle; the attacker's library runs inside it before its
  // own code does.
  Process app({"/usr/bin/env", std::string("LD_PRELOAD=") + KELVO_ATTACK_PRELOAD, KELVO_TESK_EXE});
  app.close_stdin();
  EXPECT_EQ(app.read_line(), "no reply");
  EXPECT_TRUE(fs::exists(quilem()));
  expect_genuine_answered();
}

TEST_F(CodeAttack, TheGenuineApplicationAtTheDeletedProgramsPathTextIsNotTakenForIt) {
  // The kernel names a deleted program "<path> (deleted)"; the attacker puts a signed copy of the
  // application at exactly that path.
  const fs::path program = root_ / "Applications/Impostor.app/Contents/MacOS/kelvo-tesk";
  auto attacker = start_attacker(program);
  fs::remove(program);
  place_program(KELVO_CLIENT_EXE, program.string() + " (deleted)", "com.kelvoaudio.tesk");
  EXPECT_EQ(release(*attacker), "no reply");
  EXPECT_TRUE(fs::exists(quilem()));
  expect_genuine_answered();
}

TEST_F(CodeAttack, ASignatureFileThatIsAPipeDoesNotHoldTheHelper) {
  const fs::path program = root_ / "Applications/Pipe.app/Contents/MacOS/kelvo-tesk";
  auto attacker = start_attacker(program);
  fs::create_directories(program.parent_path().parent_path() / "_CodeSignature");
  const fs::path pipe = program.parent_path().parent_path() / "_CodeSignature/kelvo-tesk.p7s";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0666), 0);
  EXPECT_EQ(release(*attacker), "no reply");
  EXPECT_TRUE(fs::exists(quilem()));
  expect_genuine_answered();
}

TEST_F(CodeAttack, AHugeSparseProgramNeitherFillsTheHelpersMemoryNorHoldsIt) {
  // 1 GiB on paper, a few kilobytes on disk, with the genuine application's signature beside it.
  const fs::path program = root_ / "Applications/Sparse.app/Contents/MacOS/kelvo-tesk";
  place_program(KELVO_ATTACK_CLIENT, program, std::nullopt);
  fs::resize_file(program, std::uintmax_t{1} << 30);
  fs::create_directories(program.parent_path().parent_path() / "_CodeSignature");
  fs::copy_file(root_ / "Applications/Kelvo Tesk.app/Contents/_CodeSignature/kelvo-tesk.p7s",
                program.parent_path().parent_path() / "_CodeSignature/kelvo-tesk.p7s");
  Process attacker({program.string()});
  ASSERT_EQ(attacker.read_line(), "ready");
  EXPECT_EQ(release(attacker), "no reply");
  EXPECT_TRUE(fs::exists(quilem()));
  expect_genuine_answered();
  auto pid = helper_pid();
  ASSERT_TRUE(pid.has_value());
  std::istringstream status(read_file("/proc/" + std::to_string(*pid) + "/status"));
  std::uintmax_t peak_kib = 0;
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) peak_kib = std::stoull(line.substr(6));
  EXPECT_GT(peak_kib, 0u);
  EXPECT_LT(peak_kib, 128u * 1024) << "the helper's peak memory in KiB";
}

// The application makes itself non-dumpable before its own code does anything: then its /proc files
// belong to the superuser, and a process of the same user can neither trace it nor touch its memory.
// The application runs as `nobody` without a display, so it ends soon after starting; it is held at
// its end (traced by this test, the superuser) to be looked at.
TEST(HardenedStart, TheApplicationIsNotDumpableByItsOwnUser) {
  // A copy of the application that `nobody` can reach, wherever the build tree is.
  std::string folder = "/tmp/kh-XXXXXX";
  ASSERT_NE(::mkdtemp(folder.data()), nullptr);
  fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  const std::string app = folder + "/kelvo-tesk";
  fs::copy_file(KELVO_TESK_EXE, app);
  struct Cleanup {
    std::string folder;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(folder, ec);
    }
  } cleanup{folder};

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(126);
    const char* argv[] = {app.c_str(), nullptr};
    const char* envp[] = {"HOME=/nonexistent", "PATH=/usr/bin:/bin", nullptr};
    ::execve(argv[0], const_cast<char* const*>(argv), const_cast<char* const*>(envp));
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);  // stopped at the start of the program
  ASSERT_TRUE(WIFSTOPPED(status));
  ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL));
  struct stat before {};
  ASSERT_EQ(::stat(("/proc/" + std::to_string(pid) + "/status").c_str(), &before), 0);
  EXPECT_EQ(before.st_uid, 65534u);  // an ordinary process of `nobody` until the application runs
  std::optional<uid_t> owner_at_end;
  ::ptrace(PTRACE_CONT, pid, nullptr, nullptr);
  while (::waitpid(pid, &status, 0) == pid && WIFSTOPPED(status)) {
    int deliver = 0;
    if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
      struct stat end {};
      if (::stat(("/proc/" + std::to_string(pid) + "/status").c_str(), &end) == 0) owner_at_end = end.st_uid;
    } else {
      deliver = WSTOPSIG(status);
    }
    ::ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver)));
  }
  ASSERT_TRUE(owner_at_end.has_value());
  EXPECT_EQ(*owner_at_end, 0u);
}

}  // namespace
