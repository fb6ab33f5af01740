#include "runtime/process.hpp"
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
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
  // The child can receive the signal: the run-time's threads block every signal, the child must not.
  auto output = run(SH, {"-c", "kill -TERM $$; sleep 5"});
  ASSERT_TRUE(output.has_value()) << output.error();
  EXPECT_EQ(output->status, -1);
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

}  // namespace
