#include "runtime/process.hpp"
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <csignal>
#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>
#include <filesystem>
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

}  // namespace
