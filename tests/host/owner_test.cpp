// Owners of what a killed process leaves: a process told by its id and start time, as names carry it.
#include "host/owner.hpp"
#include "host/beneath.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace {

TEST(Owner, NamesCarryTheirOwnerAfterThePrefix) {
  struct Case {
    std::string name;
    std::optional<host::ProcessOwner> owner;
  } cases[] = {
      {"x-123.456-A.vst3-00", host::ProcessOwner{123, 456}},
      {"x-123-A.vst3-00", host::ProcessOwner{123, 0}},  // as names were before start times
      {"x-123-4.vst3-00", host::ProcessOwner{123, 0}},
      {"x-123.456-", host::ProcessOwner{123, 456}},
      {"x-123.456", std::nullopt},
      {"x-123.-A", std::nullopt},
      {"x-123.0-A", std::nullopt},
      {"x-0.456-A", std::nullopt},
      {"x-99999999999-A", std::nullopt},
      {"x--A", std::nullopt},
      {"x-abc-A", std::nullopt},
      {"y-123.456-A", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(host::owner_in_name(c.name, "x-"), c.owner) << c.name;
  const std::string own = "x-" + host::owner_token() + "-work";
  EXPECT_EQ(host::owner_in_name(own, "x-"), host::this_process());
}

// A running owner is the process with its id that started when it did: not a process that now has
// its id (another start time), not one that has ended and waits to be reaped.
TEST(Owner, AnOwnerRunsOnlyAsTheProcessThatStartedThen) {
  const host::ProcessOwner self = host::this_process();
  ASSERT_NE(self.started, 0u);
  EXPECT_TRUE(host::owner_runs(self));
  EXPECT_FALSE(host::owner_runs({self.pid, self.started + 1}));
  EXPECT_TRUE(host::owner_runs({self.pid, 0}));  // its start time not known: its id alone
  EXPECT_EQ(host::start_time(1).has_value(), true);
  EXPECT_FALSE(host::owner_runs({1, self.started + 12345}));  // init, which started at another time

  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  const auto started = host::start_time(child);
  // Ended, not yet reaped: its id is still taken, and it is gone all the same.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(host::start_time(child), std::nullopt);
  if (started) {
    EXPECT_FALSE(host::owner_runs({child, *started}));
  }
  EXPECT_TRUE(host::owner_gone("x-" + std::to_string(child) + "." + std::to_string(started.value_or(1)) + "-w", "x-"));
  ::waitpid(child, nullptr, 0);
}

// The token a successor is handed names exactly one process: id and start time, nothing else.
TEST(Owner, ATokenNamesItsOwnerByIdAndStartTime) {
  struct Case {
    std::string token;
    std::optional<host::ProcessOwner> owner;
  } cases[] = {
      {"123.456", host::ProcessOwner{123, 456}},
      {"123", std::nullopt},  // without its start time, any later process with the id would pass
      {"123.456-", std::nullopt},
      {"123.0", std::nullopt},
      {"0.456", std::nullopt},
      {"99999999999.1", std::nullopt},
      {"", std::nullopt},
      {" 123.456", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(host::owner_from_token(c.token), c.owner) << c.token;
  EXPECT_EQ(host::owner_from_token(host::owner_token()), host::this_process());
}

// The wait for an owner's end returns when it ends, at once for an owner that is not running (a
// process that has its id but started at another time included), and false at its deadline while
// the owner runs on.
TEST(Owner, TheWaitForAnOwnersEndEndsWithItOrAtItsDeadline) {
  using std::chrono::steady_clock;
  const host::ProcessOwner self = host::this_process();
  EXPECT_FALSE(host::await_end(self, steady_clock::now() + std::chrono::milliseconds(50)));
  EXPECT_TRUE(host::await_end({self.pid, self.started + 1}, steady_clock::now() + std::chrono::hours(1)));

  int hold[2];
  ASSERT_EQ(::pipe(hold), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(hold[1]);
    char byte;
    while (::read(hold[0], &byte, 1) < 0) {
    }
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  ::close(hold[0]);
  const auto started = host::start_time(child);
  ASSERT_TRUE(started.has_value());
  EXPECT_FALSE(host::await_end({child, *started}, steady_clock::now() + std::chrono::milliseconds(50)));
  ::close(hold[1]);  // the child ends now
  EXPECT_TRUE(host::await_end({child, *started}, steady_clock::now() + std::chrono::hours(1)));
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(host::await_end({child, *started}, steady_clock::now() + std::chrono::hours(1)));
}

}  // namespace
