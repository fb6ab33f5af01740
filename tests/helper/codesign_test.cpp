// Code signatures and the peer requirement the helper installs.
#include "support.hpp"

#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <cerrno>
#include <sstream>

namespace {

using namespace helper_test;
using host::codesign::Requirement;

class Signatures : public HostRoot {};

TEST_F(Signatures, RequirementAdmitsOnlyTheApplicationOfTheTeam) {
  const fs::path source = KELVO_CLIENT_EXE;
  struct Case {
    const char* name;
    std::optional<std::string> identifier;
    std::string signer;
    bool admitted;
  } cases[] = {
      {"app", "com.kelvoaudio.tesk", "application", true},
      {"unsigned", std::nullopt, "application", false},
      {"other-team", "com.kelvoaudio.tesk", "other-application", false},
      {"other-id", "com.kelvoaudio.tesk.other", "application", false},
  };
  auto requirement = Requirement::parse("identifier \"com.kelvoaudio.tesk\" and anchor apple generic and "
                                        "certificate leaf[subject.OU] = \"" + TEAM + "\"");
  ASSERT_TRUE(requirement.has_value()) << requirement.error();
  for (const auto& c : cases) {
    const fs::path exe = root_ / c.name / "client";
    place_program(source, exe, c.identifier, c.signer);
    auto info = host::codesign::signing_information(exe);
    EXPECT_EQ(info && requirement->satisfied_by(*info), c.admitted) << c.name;
  }
  // A program changed after signing no longer matches its signature.
  const fs::path app = root_ / "app/client";
  std::ofstream(app, std::ios::app) << "x";
  EXPECT_FALSE(host::codesign::signing_information(app).has_value());
  // Without the trusted anchor nothing satisfies "anchor apple generic".
  place_program(source, app, "com.kelvoaudio.tesk");
  fs::remove(root_ / "System/Library/Keychains/anchors.pem");
  auto untrusted = host::codesign::signing_information(app);
  ASSERT_TRUE(untrusted.has_value());
  EXPECT_EQ(untrusted->team_identifier, TEAM);
  EXPECT_FALSE(requirement->satisfied_by(*untrusted));
}

// A running program, judged through its pidfd.
class RunningProgram {
 public:
  explicit RunningProgram(std::vector<std::string> argv) : process_(std::move(argv)) {
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, process_.pid(), 0));
    // Running its own program (past the exec of `env` where that starts it) once the prompt shows.
    process_.read_line();
  }
  ~RunningProgram() {
    if (pidfd_ >= 0) ::close(pidfd_);
  }
  auto judged(std::chrono::milliseconds within = std::chrono::seconds(10)) const {
    return host::codesign::process_signing_information(pidfd_, std::chrono::steady_clock::now() + within);
  }
  Process& process() { return process_; }

 private:
  Process process_;
  int pidfd_ = -1;
};

// A program that prints a line once it runs, then waits for its input to end.
const fs::path WAITER = "/usr/bin/sh";
std::vector<std::string> waiter(const fs::path& program, const std::optional<fs::path>& preload = std::nullopt) {
  std::vector<std::string> argv;
  if (preload) argv = {"/usr/bin/env", "LD_PRELOAD=" + preload->string()};
  argv.insert(argv.end(), {program.string(), "-c", "echo running; read line"});
  return argv;
}

const fs::path SYSTEM_LIBRARY = "/usr/lib/x86_64-linux-gnu/libz.so.1";

TEST_F(Signatures, ARunningProcessIsJudgedByTheCodeItRuns) {
  const fs::path signed_program = root_ / "app/sh";
  place_program(WAITER, signed_program, "com.kelvoaudio.tesk");
  place_program(WAITER, root_ / "unsigned/sh", std::nullopt);
  // A bundle whose framework is sealed by the program's signature, and a copy whose framework
  // changed after signing.
  const fs::path bundle = root_ / "Sealed.app/Contents";
  fs::create_directories(bundle / "Frameworks/Lib.framework");
  fs::copy_file(SYSTEM_LIBRARY, bundle / "Frameworks/Lib.framework/Lib");
  place_program(WAITER, bundle / "MacOS/sh", "com.kelvoaudio.tesk");
  const fs::path altered = root_ / "Altered.app/Contents";
  fs::create_directories(altered.parent_path());
  fs::copy(bundle.parent_path(), altered.parent_path(), fs::copy_options::recursive);
  std::ofstream(altered / "Frameworks/Lib.framework/Lib", std::ios::app) << "x";
  // A library of the system copied where its owner could change it.
  fs::create_directories(root_ / "lib");
  fs::copy_file(SYSTEM_LIBRARY, root_ / "lib/libz.so.1");
  fs::create_symlink(signed_program, root_ / "link-to-sh");

  struct Case {
    const char* name;
    std::vector<std::string> argv;
    bool admitted;
  } cases[] = {
      {"signed", waiter(signed_program), true},
      {"started through a link", waiter(root_ / "link-to-sh"), true},
      {"unsigned", waiter(root_ / "unsigned/sh"), false},
      {"system library preloaded", waiter(signed_program, SYSTEM_LIBRARY), true},
      {"library from elsewhere preloaded", waiter(signed_program, root_ / "lib/libz.so.1"), false},
      {"sealed framework loaded", waiter(bundle / "MacOS/sh", bundle / "Frameworks/Lib.framework/Lib"), true},
      {"altered framework loaded", waiter(altered / "MacOS/sh", altered / "Frameworks/Lib.framework/Lib"), false},
  };
  for (auto& c : cases) {
    RunningProgram program(c.argv);
    auto info = program.judged();
    EXPECT_EQ(info.has_value(), c.admitted) << c.name << ": " << (info ? "" : info.error());
    if (info) {
      EXPECT_EQ(info->identifier, "com.kelvoaudio.tesk") << c.name;
    }
  }
}

TEST_F(Signatures, ATracedEndedOrLateProcessIsNotJudgedSound) {
  place_program(WAITER, root_ / "app/sh", "com.kelvoaudio.tesk");
  RunningProgram program(waiter(root_ / "app/sh"));
  ASSERT_TRUE(program.judged().has_value());
  // A check that has run out of time fails rather than answering late.
  EXPECT_FALSE(program.judged(std::chrono::milliseconds(-1)).has_value());

  const pid_t pid = program.process().pid();
  ASSERT_EQ(::ptrace(PTRACE_SEIZE, pid, nullptr, nullptr), 0);
  auto traced = program.judged();
  EXPECT_FALSE(traced.has_value());
  ::ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr);
  int status = 0;
  ::waitpid(pid, &status, __WALL);
  ::ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
  EXPECT_TRUE(program.judged().has_value());

  // Code written into the process while it was traced stays changed once the tracer has gone, even
  // when the bytes written are the ones that were there.
  std::istringstream maps(read_file("/proc/" + std::to_string(pid) + "/maps"));
  std::uintptr_t code = 0;
  for (std::string line; std::getline(maps, line);)
    if (line.find(" r-xp ") != std::string::npos && line.ends_with("/app/sh")) code = std::stoull(line, nullptr, 16);
  ASSERT_NE(code, 0u);
  ASSERT_EQ(::ptrace(PTRACE_SEIZE, pid, nullptr, nullptr), 0);
  ::ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr);
  ::waitpid(pid, &status, __WALL);
  errno = 0;
  const long word = ::ptrace(PTRACE_PEEKTEXT, pid, reinterpret_cast<void*>(code), nullptr);
  ASSERT_EQ(errno, 0);
  ASSERT_EQ(::ptrace(PTRACE_POKETEXT, pid, reinterpret_cast<void*>(code), reinterpret_cast<void*>(word)), 0);
  ::ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
  auto changed = program.judged();
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error(), "the process's code has been changed in memory");

  program.process().close_stdin();
  program.process().wait();
  EXPECT_FALSE(program.judged().has_value());
}

TEST_F(Signatures, AProcessOfAnOrdinaryUserMustHaveMadeItselfNonDumpable) {
  // Programs that `nobody` can run from the root.
  fs::permissions(root_, fs::perms::others_read | fs::perms::others_exec | fs::perms::group_read |
                             fs::perms::group_exec, fs::perm_options::add);
  place_program(WAITER, root_ / "app/sh", "com.kelvoaudio.tesk");
  place_program("/usr/bin/python3", root_ / "app/python3", "com.kelvoaudio.tesk");
  const std::vector<std::string> as_nobody{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  auto with = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin(), as_nobody.begin(), as_nobody.end());
    return argv;
  };
  RunningProgram dumpable(with(waiter(root_ / "app/sh")));
  auto refused = dumpable.judged();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "the process has not made itself non-dumpable");

  RunningProgram hardened(with({(root_ / "app/python3").string(), "-c",
                                "import ctypes, sys\n"
                                "ctypes.CDLL(None).prctl(4, 0, 0, 0, 0)\n"  // PR_SET_DUMPABLE
                                "print('running', flush=True)\n"
                                "sys.stdin.read()\n"}));
  auto admitted = hardened.judged();
  EXPECT_TRUE(admitted.has_value()) << admitted.error();
}

TEST_F(Signatures, ATracerOfAnyThreadFailsTheCheck) {
  // A program with a second thread, which waits for the input to end.
  const fs::path python = root_ / "app/python3";
  place_program("/usr/bin/python3", python, "com.kelvoaudio.tesk");
  RunningProgram program({python.string(), "-c",
                          "import sys, threading\n"
                          "t = threading.Thread(target=sys.stdin.read)\n"
                          "t.start()\n"
                          "print('running', flush=True)\n"
                          "t.join()\n"});
  const std::string tasks = "/proc/" + std::to_string(program.process().pid()) + "/task";
  std::optional<pid_t> second;
  for (const auto& entry : fs::directory_iterator(tasks))
    if (entry.path().filename() != std::to_string(program.process().pid()))
      second = std::stoi(entry.path().filename().string());
  ASSERT_TRUE(second.has_value());
  auto untraced = program.judged();
  ASSERT_TRUE(untraced.has_value()) << untraced.error();
  ASSERT_EQ(::ptrace(PTRACE_SEIZE, *second, nullptr, nullptr), 0);
  auto traced = program.judged();
  ASSERT_FALSE(traced.has_value());
  EXPECT_EQ(traced.error(), "the process is traced");
  ::ptrace(PTRACE_INTERRUPT, *second, nullptr, nullptr);
  int status = 0;
  ::waitpid(*second, &status, __WALL);
  ::ptrace(PTRACE_DETACH, *second, nullptr, nullptr);
}

TEST_F(Signatures, CodeInMemoryNoFileHoldsFailsTheCheck) {
  // A signed program that gives memory no file backs the protection `protection` (PROT_READ 1,
  // PROT_WRITE 2, PROT_EXEC 4): a private anonymous mapping, or a page of its heap.
  const fs::path python = root_ / "app/python3";
  place_program("/usr/bin/python3", python, "com.kelvoaudio.tesk");
  auto making = [&](const std::string& memory, int protection) {
    return std::vector<std::string>{
        python.string(), "-c",
        "import ctypes, mmap, sys\n"
        "libc = ctypes.CDLL(None)\n"
        "libc.malloc.restype = libc.mmap.restype = ctypes.c_void_p\n"
        "libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_long]\n"
        "if '" + memory + "' == 'heap':\n"
        "  page = libc.malloc(64) & ~4095\n"
        "else:\n"
        "  page = libc.mmap(None, 4096, 3, mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS, -1, 0)\n"
        "assert libc.mprotect(ctypes.c_void_p(page), 4096, " + std::to_string(protection) + ") == 0\n"
        "print('running', flush=True)\n"
        "sys.stdin.read()\n"};
  };
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    bool admitted;
  } cases[] = {
      {"anonymous data", making("anonymous", 3), true},
      {"anonymous code", making("anonymous", 5), false},
      {"anonymous writable code", making("anonymous", 7), false},
      {"heap made code", making("heap", 7), false},
  };
  for (auto& c : cases) {
    RunningProgram program(c.argv);
    auto info = program.judged();
    EXPECT_EQ(info.has_value(), c.admitted) << c.name << ": " << (info ? "" : info.error());
    if (!c.admitted && !info) {
      EXPECT_EQ(info.error(), "the process runs code that no file holds") << c.name;
    }
  }
}

TEST(Requirement, RefusesTextOutsideTheLanguage) {
  for (const char* text : {"", "identifier \"x\" or anchor apple", "identifier x", "identifier \"x\" and",
                           "certificate leaf[subject.CN] = \"T\"", "identifier \"unterminated"})
    EXPECT_FALSE(Requirement::parse(text).has_value()) << text;
  EXPECT_TRUE(Requirement::parse("anchor apple generic").has_value());
}

}  // namespace
