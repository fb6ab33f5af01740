#include "runtime/process.hpp"
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path SH = "/bin/sh";

// A private folder, removed at the end.
struct TempDir {
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "kelvo-runtime-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

// Runs the asynchronous form on the run-time and waits for its answer.
std::expected<runtime::ProcessOutput, std::string> run_async(fs::path program, std::vector<std::string> args,
                                                             runtime::ProcessOptions options = {}) {
  return boost::asio::co_spawn(runtime::Runtime::get().executor(),
                               runtime::run_process(std::move(program), std::move(args), std::move(options)),
                               boost::asio::use_future)
      .get();
}

// Each behaviour is checked through both forms.
class Runner : public testing::TestWithParam<bool> {
 protected:
  std::expected<runtime::ProcessOutput, std::string> run(fs::path program, std::vector<std::string> args,
                                                         runtime::ProcessOptions options = {}) {
    if (GetParam()) return run_async(std::move(program), std::move(args), std::move(options));
    return runtime::run_process_sync(program, args, std::move(options));
  }
};

INSTANTIATE_TEST_SUITE_P(Forms, Runner, testing::Values(true, false),
                         [](const auto& param) { return param.param ? "Async" : "Sync"; });

TEST_P(Runner, ReportsTheExitStatusAndKeepsThePipesApart) {
  auto output = run(SH, {"-c", "printf out; printf err >&2; exit 3"});
  ASSERT_TRUE(output.has_value()) << output.error();
  EXPECT_EQ(output->status, 3);
  EXPECT_FALSE(output->success());
  EXPECT_EQ(output->out, "out");
  EXPECT_EQ(output->err, "err");

  auto fine = run(SH, {"-c", "exit 0"});
  ASSERT_TRUE(fine.has_value());
  EXPECT_TRUE(fine->success());
}

TEST_P(Runner, DrainsLargeOutputOnBothPipesInEitherOrder) {
  constexpr std::size_t SIZE = 6 * 1024 * 1024;
  for (const char* script : {"head -c 6291456 /dev/zero >&2; head -c 6291456 /dev/zero",
                             "head -c 6291456 /dev/zero; head -c 6291456 /dev/zero >&2"}) {
    auto output = run(SH, {"-c", script});
    ASSERT_TRUE(output.has_value()) << output.error();
    EXPECT_EQ(output->status, 0) << script;
    EXPECT_EQ(output->out.size(), SIZE) << script;
    EXPECT_EQ(output->err.size(), SIZE) << script;
  }
}

TEST_P(Runner, GivesTheSystemsTextForAProgramThatCannotStart) {
  TempDir dir;
  auto missing = run(dir.path / "missing", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory");

  auto not_a_program = run(dir.path, {});
  ASSERT_FALSE(not_a_program.has_value());
  EXPECT_EQ(not_a_program.error(), "Permission denied");
}

TEST_P(Runner, ReportsAChildEndedByASignal) {
  auto output = run(SH, {"-c", "kill -TERM $$; sleep 5"});
  ASSERT_TRUE(output.has_value()) << output.error();
  EXPECT_EQ(output->status, -1);
  EXPECT_EQ(output->signal, SIGTERM);
}

TEST(RunProcess, StartsTheChildWithNoSignalBlocked) {
  // Started from a thread that blocks every signal, the child blocks none (it could not be stopped).
  std::expected<runtime::ProcessOutput, std::string> output;
  std::thread([&] {
    sigset_t all;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    output = runtime::run_process_sync("/bin/grep", {"SigBlk", "/proc/self/status"});
  }).join();
  ASSERT_TRUE(output.has_value()) << output.error();
  EXPECT_EQ(output->out, "SigBlk:\t0000000000000000\n");
}

TEST_P(Runner, MergesStandardErrorIntoOutputInOrder) {
  auto output = run(SH, {"-c", "printf 1; printf 2 >&2; printf 3"}, {.merge_error = true});
  ASSERT_TRUE(output.has_value()) << output.error();
  EXPECT_EQ(output->out, "123");
  EXPECT_EQ(output->err, "");
}

TEST_P(Runner, PassesArgumentsVerbatimWithoutAShell) {
  TempDir dir;
  const std::vector<std::string> args = {"$(touch x)", "it's \"quoted\"", "a b;c", "*", ""};
  std::vector<std::string> printed = {"%s|"};
  printed.insert(printed.end(), args.begin(), args.end());
  auto output = run("/usr/bin/printf", printed, {.working_directory = dir.path});
  ASSERT_TRUE(output.has_value()) << output.error();
  EXPECT_EQ(output->out, "$(touch x)|it's \"quoted\"|a b;c|*||");
  EXPECT_FALSE(fs::exists(dir.path / "x"));

  auto argv0 = run(SH, {"-c", "printf %s \"$0\"", "name"});
  ASSERT_TRUE(argv0.has_value());
  EXPECT_EQ(argv0->out, "name");
}

TEST_P(Runner, StartsInTheWorkingDirectory) {
  TempDir dir;
  auto output = run("/bin/pwd", {"-P"}, {.working_directory = dir.path});
  ASSERT_TRUE(output.has_value()) << output.error();
  EXPECT_EQ(output->out, fs::canonical(dir.path).string() + "\n");

  auto missing = run("/bin/pwd", {}, {.working_directory = dir.path / "missing"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST_P(Runner, FeedsStandardInputThenClosesIt) {
  std::string input(5 * 1024 * 1024, 'i');
  input += "\nend";
  auto output = run("/bin/cat", {}, {.input = input});
  ASSERT_TRUE(output.has_value()) << output.error();
  EXPECT_EQ(output->out, input);

  // Without input the child reads an empty standard input rather than this process's.
  auto empty = run("/bin/cat", {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->out, "");

  // A child that reads nothing does not end this process when its input cannot be written.
  auto ignored = run(SH, {"-c", "exec 0<&-; exit 4"}, {.input = std::string(1024 * 1024, 'x')});
  ASSERT_TRUE(ignored.has_value());
  EXPECT_EQ(ignored->status, 4);
}

TEST_P(Runner, LeavesOutputUncapturedWhenAsked) {
  auto output = run(SH, {"-c", "printf 'inherited output\\n'; exit 2"}, {.capture = false});
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(output->status, 2);
  EXPECT_EQ(output->out, "");
  EXPECT_EQ(output->err, "");
}

TEST(RunProcess, RunsManyChildrenAtOnceOnTheRunTime) {
  constexpr int COUNT = 48;
  std::vector<std::future<std::expected<runtime::ProcessOutput, std::string>>> runs;
  for (int i = 0; i < COUNT; ++i) {
    runs.push_back(boost::asio::co_spawn(
        runtime::Runtime::get().executor(),
        runtime::run_process(SH, {"-c", "head -c 200000 /dev/zero >&2; printf %s \"$0\"", std::to_string(i)}),
        boost::asio::use_future));
  }
  for (int i = 0; i < COUNT; ++i) {
    auto output = runs[i].get();
    ASSERT_TRUE(output.has_value()) << output.error();
    EXPECT_EQ(output->out, std::to_string(i));
    EXPECT_EQ(output->err.size(), 200000u);
    EXPECT_TRUE(output->success());
  }
}

TEST(FindProgram, SearchesThePath) {
  ASSERT_TRUE(runtime::find_program("sh").has_value());
  EXPECT_TRUE(fs::exists(*runtime::find_program("sh")));
  EXPECT_FALSE(runtime::find_program("kelvo-no-such-program").has_value());
}

// A long-running child talked to through its pipes, then stopped.
TEST(Child, TalksThroughItsPipesAndEndsWhenStopped) {
  auto child = runtime::Child::start("/bin/cat", {}, {.pipe_input = true, .pipe_output = true});
  ASSERT_TRUE(child.has_value()) << child.error();
  EXPECT_GT(child->pid(), 0);
  ASSERT_EQ(::write(child->input(), "ping\n", 5), 5);
  char buffer[5];
  ASSERT_EQ(::read(child->output(), buffer, 5), 5);
  EXPECT_EQ(std::string(buffer, 5), "ping\n");
  EXPECT_FALSE(child->try_wait().has_value());
  child->close_input();
  const auto end = child->wait();
  EXPECT_EQ(end.status, 0);
  EXPECT_EQ(child->try_wait()->status, 0);

  auto sleeper = runtime::Child::start("/bin/sleep", {"60"});
  ASSERT_TRUE(sleeper.has_value());
  sleeper->terminate();
  const auto stopped = sleeper->wait();
  EXPECT_EQ(stopped.status, -1);
  EXPECT_EQ(stopped.signal, SIGTERM);

  auto missing = runtime::Child::start("/nonexistent/program", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST(Child, IsKilledWhenItsHandleGoes) {
  int pid = 0;
  {
    auto child = runtime::Child::start("/bin/sleep", {"60"});
    ASSERT_TRUE(child.has_value());
    pid = child->pid();
  }
  EXPECT_NE(::kill(pid, 0), 0);  // reaped: no such process any more
}

// The socket-activation hand-over: descriptor 3 and LISTEN_FDS / LISTEN_PID naming the child.
TEST(Child, HandsListenDescriptorsOverAsThreeOnwards) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  auto child = runtime::Child::start(
      SH, {"-c", "printf '%s %s %s' \"$LISTEN_FDS\" \"$LISTEN_PID\" \"$$\" >&3"},
      {.listen_descriptors = {pair[1]}});
  ::close(pair[1]);
  ASSERT_TRUE(child.has_value()) << child.error();
  EXPECT_EQ(child->wait().status, 0);
  std::string text(64, '\0');
  const auto n = ::read(pair[0], text.data(), text.size());
  ::close(pair[0]);
  ASSERT_GT(n, 0);
  text.resize(static_cast<std::size_t>(n));
  const std::string pid = std::to_string(child->pid());
  EXPECT_EQ(text, "1 " + pid + " " + pid);
}

// A child given an environment of its own gets that and nothing of this process's, with or without
// listening descriptors (which add only the socket-activation variables).
TEST(Child, StartsWithTheEnvironmentItIsGiven) {
  ::setenv("KELVO_PROCESS_TEST_PARENT_ONLY", "1", 1);
  for (const bool listening : {false, true}) {
    SCOPED_TRACE(listening);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    runtime::ChildOptions options{.pipe_output = true, .environment = std::vector<std::string>{"A=1", "B=two words"}};
    if (listening) options.listen_descriptors = {pair[1]};
    auto child = runtime::Child::start("/usr/bin/env", {}, options);
    ::close(pair[1]);
    ::close(pair[0]);
    ASSERT_TRUE(child.has_value()) << child.error();
    std::vector<std::string> lines;
    for (std::string line = child->read_line(); !line.empty(); line = child->read_line()) lines.push_back(line);
    EXPECT_EQ(child->wait().status, 0);
    std::vector<std::string> expected{"A=1", "B=two words"};
    if (listening) {
      expected.push_back("LISTEN_FDS=1");
      expected.push_back("LISTEN_PID=" + std::to_string(child->pid()));
    }
    EXPECT_EQ(lines, expected);
  }
  ::unsetenv("KELVO_PROCESS_TEST_PARENT_ONLY");
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Waits up to ten seconds for `done`.
template <class Condition>
bool await(Condition done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A line of /proc/PID/status ("SigBlk:\t0000000000000000" gives "0000000000000000").
std::string status_of(int pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key + ":")) return line.substr(line.find_first_not_of(" \t", key.size() + 1));
  }
  return {};
}

// A detached program is nobody's child here and lives in a session of its own, so it outlives
// this process; it gets what every child gets: /dev/null for input, the standard streams and no
// other descriptor, no signal blocked, SIGPIPE at its default, whatever the starting thread has.
TEST(StartDetached, RunsAsAProcessOfItsOwnWithTheHygieneOfEveryChild) {
  TempDir dir;
  const int left_open = ::open("/dev/null", O_RDONLY);  // not closed on exec
  ASSERT_GE(left_open, 0);
  sigset_t usr1, previous;
  ::sigemptyset(&usr1);
  ::sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &previous);
  const auto pipe_before = std::signal(SIGPIPE, SIG_IGN);
  const fs::path pid_file = dir.path / "pid";
  auto started = runtime::start_detached(
      SH, {"-c", "echo $$ > \"$0.new\" && mv \"$0.new\" \"$0\" && exec sleep 60", pid_file.string()});
  std::signal(SIGPIPE, pipe_before);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::close(left_open);
  ASSERT_TRUE(started.has_value()) << started.error();

  ASSERT_TRUE(await([&] { return fs::exists(pid_file); }));
  const int pid = std::stoi(read_text(pid_file));
  struct Stop {
    int pid;
    ~Stop() { ::kill(pid, SIGKILL); }
  } stop{pid};
  const fs::path proc = "/proc/" + std::to_string(pid);
  ASSERT_TRUE(await([&] { return read_text(proc / "comm") == "sleep\n"; }));

  EXPECT_NE(::getsid(pid), ::getsid(0));
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);  // not a child of this process
  EXPECT_EQ(errno, ECHILD);
  // Only the standard streams stay open (awaited: the program's own start opens and closes files).
  const auto descriptors = [&] {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(proc / "fd", ec)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  };
  EXPECT_TRUE(await([&] { return descriptors() == std::vector<std::string>{"0", "1", "2"}; }))
      << testing::PrintToString(descriptors());
  EXPECT_EQ(fs::read_symlink(proc / "fd/0"), "/dev/null");
  EXPECT_EQ(std::stoull(status_of(pid, "SigBlk"), nullptr, 16), 0u);
  EXPECT_EQ(std::stoull(status_of(pid, "SigIgn"), nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u);
}

TEST(StartDetached, GivesTheSystemsTextForAProgramThatCannotStart) {
  auto missing = runtime::start_detached("/nonexistent/program", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory");
}

// The new version of a single-instance program starts once the old one has gone, not before.
TEST(StartDetached, AfterThisProcessWaitsForTheStartersEnd) {
  TempDir dir;
  const fs::path marker = dir.path / "started";
  int ready[2], end[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(end, O_CLOEXEC), 0);
  const pid_t starter = ::fork();
  ASSERT_GE(starter, 0);
  if (starter == 0) {
    ::close(ready[0]);
    ::close(end[1]);
    auto started = runtime::start_detached(SH, {"-c", "echo started > \"$0\"", marker.string()},
                                           {.after_this_process = true});
    char byte = started ? 1 : 0;
    if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
    while (::read(end[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(end[0]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(byte, 1);
  // An absence can only be watched for a while: long enough for a program that did not wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(fs::exists(marker));
  ::close(end[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(starter, &status, 0), starter);
  EXPECT_TRUE(await([&] { return read_text(marker) == "started\n"; }));
}

// With after_this_process the program starts when nobody is left to tell of its failure: what
// can be known before is reported to the starter, as for any detached start.
TEST(StartDetached, AfterThisProcessReportsAProgramThatCannotStart) {
  TempDir dir;
  const fs::path plain = dir.path / "not-executable";
  std::ofstream(plain) << "#!/bin/sh\n";
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    fs::path program;
    std::string error;
  } cases[] = {
      {dir.path / "missing", "No such file or directory"},
      {plain, "Permission denied"},
      {dir.path, "Permission denied"},  // a folder
  };
  for (const auto& c : cases) {
    auto started = runtime::start_detached(c.program, {}, {.after_this_process = true});
    ASSERT_FALSE(started.has_value()) << c.program;
    EXPECT_EQ(started.error(), c.error) << c.program;
  }
}

// What only the start itself can show (here a program file the system cannot run) comes when the
// starter has gone: it is written where the program's errors would have gone, not lost.
TEST(StartDetached, AfterThisProcessAFailedStartIsToldOnStandardError) {
  TempDir dir;
  const fs::path program = dir.path / "damaged";
  std::ofstream(program) << std::string(64, '\x01');
  fs::permissions(program, fs::perms::owner_all);
  const fs::path errors = dir.path / "errors";
  const pid_t starter = ::fork();
  ASSERT_GE(starter, 0);
  if (starter == 0) {
    const int out = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || ::dup2(out, STDERR_FILENO) < 0) ::_exit(2);
    auto started = runtime::start_detached(program, {}, {.after_this_process = true});
    ::_exit(started ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(starter, &status, 0), starter);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string expected = program.string() + ": the program could not be started: Exec format error\n";
  EXPECT_TRUE(await([&] { return read_text(errors) == expected; })) << read_text(errors);
}

// The program gets the entries it is given, each in place of this process's of that name, and the
// rest of this process's environment.
TEST(StartDetached, TheProgramGetsTheEnvironmentItIsGiven) {
  TempDir dir;
  const fs::path out = dir.path / "environment";
  const char* path = std::getenv("PATH");
  ASSERT_NE(path, nullptr);
  auto started = runtime::start_detached(
      SH, {"-c", "printf '%s|%s|%s' \"$KELVO_GIVEN\" \"$HOME\" \"$PATH\" > \"$0.new\" && mv \"$0.new\" \"$0\"",
           out.string()},
      {.environment = {"KELVO_GIVEN=one=two", "HOME=" + dir.path.string()}});
  ASSERT_TRUE(started.has_value()) << started.error();
  ASSERT_TRUE(await([&] { return fs::exists(out); }));
  EXPECT_EQ(read_text(out), "one=two|" + dir.path.string() + "|" + path);
}

}  // namespace
