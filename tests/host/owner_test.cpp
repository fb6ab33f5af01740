// Owners of what a killed process leaves: a process told by its id and start time, as names carry it.
#include "host/owner.hpp"
#include "host/beneath.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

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

}  // namespace
